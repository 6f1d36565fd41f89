#include "common/util/dl_library/dl_util.h"

#include <dlfcn.h>

void* DL::GetDlHandle(const char* path) {
    m_handle = path != nullptr ? dlopen(path, RTLD_LAZY) : nullptr;
    if (m_handle == nullptr) LOG(4, "Unable to find the library(%s)", path ? path : "");
    return m_handle;
}

void* DL::GetSymbol(const char* name) {
    if (m_handle == nullptr) {
        LOG(4, "Invalid handle");
        return nullptr;
    }
    if (name == nullptr) return nullptr;
    try {
        return dlsym(m_handle, name);
    } catch (...) {
        LOG(4, "EXCEPTION triggered");
        return nullptr;
    }
}

void DL::ReleaseDlHandle(void* handle) {
    if (handle == nullptr) return;
    dlclose(handle);
    if (handle == m_handle) m_handle = nullptr;
}
