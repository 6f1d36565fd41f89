// The library's tasks that a thread schedules inside a SendInPlace run at once
// on that thread; every other task goes to the pool.
#include "handlers/server_handler/send_in_place.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

namespace {

// Keeps what it is given until the test runs it.
class HeldPool final : public pplx::scheduler_interface {
public:
    void schedule(pplx::TaskProc_t proc, void* param) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.emplace_back(proc, param);
    }
    size_t Held() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }
    void RunAll() {
        std::vector<std::pair<pplx::TaskProc_t, void*>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        for (auto& task : held) task.first(task.second);
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<pplx::TaskProc_t, void*>> m_held;
};

struct Ran {
    bool ran = false;
    std::thread::id thread;
};

void Mark(void* run) {
    static_cast<Ran*>(run)->ran = true;
    static_cast<Ran*>(run)->thread = std::this_thread::get_id();
}

TEST(SendInPlace, TasksOfTheThreadInsideTheScopeRunAtOnceThere) {
    auto pool = std::make_shared<HeldPool>();
    InPlaceScheduler scheduler(pool);
    Ran first, afterInner, afterScope;
    {
        SendInPlace outer;
        scheduler.schedule(&Mark, &first);
        { SendInPlace inner; }  // the end of an inner scope leaves the outer one
        scheduler.schedule(&Mark, &afterInner);
    }
    scheduler.schedule(&Mark, &afterScope);
    EXPECT_TRUE(first.ran);
    EXPECT_EQ(first.thread, std::this_thread::get_id());
    EXPECT_TRUE(afterInner.ran);
    EXPECT_FALSE(afterScope.ran);
    EXPECT_EQ(pool->Held(), 1u);
    pool->RunAll();
    EXPECT_TRUE(afterScope.ran);
}

TEST(SendInPlace, OtherThreadsKeepThePoolMeanwhile) {
    auto pool = std::make_shared<HeldPool>();
    InPlaceScheduler scheduler(pool);
    Ran other;
    SendInPlace here;
    std::thread([&] { scheduler.schedule(&Mark, &other); }).join();
    EXPECT_FALSE(other.ran);
    EXPECT_EQ(pool->Held(), 1u);
    pool->RunAll();
}

// A send's steps are continuations, each scheduled when the one before ends.
TEST(SendInPlace, AChainOfContinuationsEndsBeforeTheScopeDoes) {
    auto pool = std::make_shared<HeldPool>();
    pplx::task_options options(std::make_shared<InPlaceScheduler>(pool));
    std::vector<std::thread::id> threads;
    pplx::task<void> last;
    {
        SendInPlace here;
        last = pplx::task_from_result(options)
                   .then([&threads] { threads.push_back(std::this_thread::get_id()); }, options)
                   .then([&threads] { threads.push_back(std::this_thread::get_id()); }, options);
    }
    EXPECT_TRUE(last.is_done());
    EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
    EXPECT_EQ(pool->Held(), 0u);
}

}  // namespace
