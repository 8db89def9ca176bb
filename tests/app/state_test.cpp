// The application's mutex and lock helper, AppState's sharing test and the
// computer name read from the environment.
#include "app/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"

namespace {

using velto_remote::AppState;
using velto_remote::Mutex;

// A holder whose section ends by an exception, as a failing command would.
template <class T, class Change>
void fail_while_holding(Mutex<T>& mutex, Change change) {
    // The throw happens while the guard is alive, so the guard is destroyed by unwinding, after
    // `change` has already altered the value. The exception is caught here, which lets the calling
    // test go on and inspect the mutex.
    try {
        auto guard = velto_remote::lock(mutex);
        ASSERT_TRUE(guard.has_value());
        change(**guard);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

// Each call makes new handles. Only the first half of the watch pair is kept; the other half is
// gone once the return value is built.
velto_remote::Sharing some_sharing() {
    return velto_remote::Sharing{runtime::watch(false).first, runtime::Notify::create()};
}

TEST(Lock, GivesTheValueAndKeepsWhatTheHolderLeft) {
    Mutex<int> mutex(1);
    {
        auto guard = velto_remote::lock(mutex);
        ASSERT_TRUE(guard.has_value());
        **guard = 2;
    }
    auto again = velto_remote::lock(mutex);
    ASSERT_TRUE(again.has_value());
    // The first star unwraps the lock result and the second reaches the guarded value. The inner
    // block above ended the first guard before this second lock was taken.
    EXPECT_EQ(**again, 2);
    EXPECT_FALSE(mutex.poisoned());
}

TEST(Lock, AnExceptionLeavingTheSectionPoisonsForGoodAndKeepsTheValue) {
    Mutex<std::string> mutex("önce");
    fail_while_holding(mutex, [](std::string& value) { value = "yarım"; });
    EXPECT_TRUE(mutex.poisoned());
    // Two rounds show that a refused lock does not clear the poison.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto guard = velto_remote::lock(mutex);
        ASSERT_FALSE(guard.has_value());
        EXPECT_EQ(guard.error(), "iç hata");
        // The size counts UTF-8 bytes, not characters: seven characters, of which ç takes two
        // bytes, give 8.
        EXPECT_EQ(guard.error().size(), 8u);
    }
    EXPECT_FALSE(mutex.acquire().has_value());
}

TEST(Lock, APoisonedMutexStillHoldsWhatTheFailedHolderLeft) {
    // Seen from outside: the value put in before the failure is neither dropped nor reset.
    const auto kept = std::make_shared<int>(5);
    Mutex<std::shared_ptr<int>> mutex;
    fail_while_holding(mutex, [&](std::shared_ptr<int>& value) { value = kept; });
    EXPECT_EQ(velto_remote::lock(mutex).error(), "iç hata");
    // One count is `kept` itself and the other is the copy inside the mutex. A dropped or reset
    // value would leave 1.
    EXPECT_EQ(kept.use_count(), 2);
}

TEST(Lock, AnExceptionCaughtInsideTheSectionDoesNotPoison) {
    Mutex<int> mutex;
    {
        auto guard = velto_remote::lock(mutex);
        // The exception starts and ends while the guard is alive, so the guard is later destroyed
        // by the normal end of its block.
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(mutex.poisoned());
}

TEST(Lock, TakingTheMutexWhileUnwindingAnotherFailureDoesNotPoison) {
    // A clean-up that locks during unwinding finished its own section normally.
    Mutex<int> mutex;
    // The destructor runs while the "elsewhere" exception is in flight, so the guard is both taken
    // and released during unwinding. Asking only whether some exception is active would poison
    // here; what counts is whether one began inside the section.
    struct Cleanup {
        Mutex<int>& mutex;
        ~Cleanup() {
            auto guard = mutex.acquire();
            if (guard) **guard = 7;
        }
    };
    try {
        Cleanup cleanup{mutex};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.poisoned());
    // The 7 proves that the destructor really got the lock, so the check above is not passing for
    // want of a section.
    EXPECT_EQ(**velto_remote::lock(mutex), 7);
}

TEST(AppState, StartsWithEverySlotEmpty) {
    AppState state;
    EXPECT_FALSE(state.is_sharing());
    // The star gives the guard and its arrow reaches the slot, so this asks the slot for a value,
    // not the lock result.
    EXPECT_FALSE((*velto_remote::lock(state.sharing))->has_value());
    EXPECT_FALSE((*velto_remote::lock(*state.approval))->has_value());
    EXPECT_FALSE((*velto_remote::lock(*state.permission))->has_value());
    EXPECT_FALSE((*velto_remote::lock(state.viewer))->has_value());
    // These two slots are held through pointers. Were both the same object, filling one would fill
    // the other.
    EXPECT_NE(state.approval, state.permission);
}

TEST(AppState, IsSharingExactlyWhileTheSlotHoldsHandles) {
    AppState state;
    **velto_remote::lock(state.sharing) = some_sharing();
    EXPECT_TRUE(state.is_sharing());
    (*velto_remote::lock(state.sharing))->reset();
    EXPECT_FALSE(state.is_sharing());
}

TEST(AppState, APoisonedSharingSlotCountsAsNotSharing) {
    AppState state;
    // The slot is filled before the failure, so the false below comes from the poison and not from
    // an empty slot.
    fail_while_holding(state.sharing, [](auto& slot) { slot = some_sharing(); });
    EXPECT_FALSE(state.is_sharing());
    EXPECT_EQ(velto_remote::lock(state.sharing).error(), "iç hata");
}

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
  public:
    // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
    // literals. The old value is copied because setenv may invalidate what getenv returned. A null
    // `value` unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The kernel's name for this machine, as `hostname` prints it.
std::string machine_name() {
    std::ifstream file("/proc/sys/kernel/hostname");
    std::string name;
    std::getline(file, name);
    return name;
}

TEST(Hostname, PrefersHostnameThenComputernameThenTheMachinesName) {
    // An empty name would let the fallback rows pass without proving anything.
    ASSERT_FALSE(machine_name().empty());
    struct Case {
        const char* what;
        const char* hostname;
        const char* computername;
        std::string expected;
    };
    // A variable that is set but empty ends the search, while one that is not UTF-8 is skipped:
    // the fifth row passes over HOSTNAME and gives "ofis-pc".
    const Case cases[] = {
        {"neither set: the machine's name", nullptr, nullptr, machine_name()},
        {"HOSTNAME set", "masaüstü", "other", "masaüstü"},
        {"only COMPUTERNAME", nullptr, "ofis-pc", "ofis-pc"},
        {"HOSTNAME empty still counts", "", "ofis-pc", ""},
        {"HOSTNAME not UTF-8 falls through", "bad\xff\xfe", "ofis-pc", "ofis-pc"},
        {"both not UTF-8", "\xc0\xaf", "\xed\xa0\x80", machine_name()},
        {"COMPUTERNAME empty", nullptr, "", ""},
    };
    for (const Case& c : cases) {
        // Both variables are controlled in each round, so values from the caller's environment
        // cannot leak in, and both are restored before the next row.
        const ScopedEnv host("HOSTNAME", c.hostname);
        const ScopedEnv computer("COMPUTERNAME", c.computername);
        EXPECT_EQ(velto_remote::hostname(), c.expected) << c.what;
    }
}

}  // namespace
