#pragma once

#include <type_traits>

#include "common/util/logger.h"

// One run-time loaded library. Symbols are looked up again on every call.
class DL {
public:
    // dlopen with lazy binding; the handle is kept in the holder (null on failure).
    void* GetDlHandle(const char* path);
    // Address of a function of the held library, or null.
    void* GetSymbol(const char* name);
    // dlclose; callers pass their holder's handle when it is not null.
    void ReleaseDlHandle(void* handle);
    void* GetHandle() const { return m_handle; }

protected:
    // Calls the named function with the wrapper's arguments; when it cannot be
    // found, logs under the wrapper's name and gives the failure value (-22 for
    // int, null for pointers).
    template <typename R, typename... Args>
    R Call(const char* wrapper, const char* symbol, Args... args) {
        using Function = R (*)(Args...);
        auto function = reinterpret_cast<Function>(GetSymbol(symbol));
        if (function != nullptr) return function(args...);
        LOG_AS(wrapper, 5, "Failed to load symbol (%s)", symbol);
        return FailureValue<R>();
    }

    template <typename R>
    static R FailureValue() {
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else {
            return static_cast<R>(kFailure);
        }
    }

    static constexpr int kFailure = -22;  // -EINVAL, as the libraries report errors

private:
    void* m_handle = nullptr;
};
