// The host-event forwarder fed by hand: the payload of every event kind as the page receives it,
// where question replies are parked and when they are dropped, and how the sharing slot is left
// when the event channel closes. Events reach the page through the shell's queue, drained here on
// the test thread's main loop.
#include "app/forwarder.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/sharing.hpp"
#include "app/state.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "shell/core.hpp"
#include "tests/app/poison.hpp"
#include "tests/support/run_blocking.hpp"

namespace velto_remote {
namespace {

using app_test::poison;

using namespace std::chrono_literals;
using peer::service::HostEvent;
using proto::messages::AccountState;
using proto::messages::PermissionKind;

// Payloads are compared as whole strings, so key order and escaping count too. The keys come out
// in alphabetical order, which puts "id", "code" and "error" ahead of "kind".
TEST(HostEventPayload, EveryKindAsThePageReadsIt) {
    struct Case {
        const char* name;
        HostEvent event;
        const char* json;
    };
    // One channel for each question, since a reply sender is moved into its event. The receivers
    // are not read; only the payload matters here.
    auto [reply, unused] = runtime::oneshot<bool>();
    auto [permission_reply, unused_permission] = runtime::oneshot<bool>();
    auto [elevated_reply, unused_elevated] = runtime::oneshot<bool>();
    // Filled by push_back because an initializer list would copy its elements, while here each row
    // is moved in together with the reply sender it holds.
    std::vector<Case> cases;
    // The nine digits are sent as text in groups of three: 100000000 becomes "100 000 000".
    cases.push_back({"online, lowest ID", HostEvent::Online{100000000},
                     R"({"id":"100 000 000","kind":"online"})"});
    cases.push_back(
        {"online", HostEvent::Online{987654321}, R"({"id":"987 654 321","kind":"online"})"});
    cases.push_back({"account bound", HostEvent::Account{AccountState::Bound},
                     R"({"kind":"account","state":"bound"})"});
    cases.push_back({"account unbound", HostEvent::Account{AccountState::Unbound},
                     R"({"kind":"account","state":"unbound"})"});
    cases.push_back({"account disabled", HostEvent::Account{AccountState::Disabled},
                     R"({"kind":"account","state":"disabled"})"});
    cases.push_back({"account rejected", HostEvent::Account{AccountState::Rejected},
                     R"({"kind":"account","state":"rejected"})"});
    cases.push_back(
        {"offline, text unchanged",
         HostEvent::Offline{"cannot reach the relay: Connection refused \"x\""},
         R"({"error":"cannot reach the relay: Connection refused \"x\"","kind":"offline"})"});
    // The dash is added for the page and is not part of the event's code: ABCD2345 is split after
    // four characters.
    cases.push_back({"code with its dash", HostEvent::Code{"ABCD2345"},
                     R"({"code":"ABCD-2345","kind":"code"})"});
    cases.push_back({"wrong code", HostEvent::WrongCode{}, R"({"kind":"wrongCode"})"});
    cases.push_back({"wrong password", HostEvent::WrongPassword{}, R"({"kind":"wrongPassword"})"});
    cases.push_back({"locked out", HostEvent::LockedOut{}, R"({"kind":"lockedOut"})"});
    cases.push_back(
        {"password locked out", HostEvent::PasswordLockedOut{}, R"({"kind":"passwordLockedOut"})"});
    // The reply sender stays out of the payload; the page learns only that there is a question.
    cases.push_back({"ask", HostEvent::Ask{std::move(reply)}, R"({"kind":"ask"})"});
    cases.push_back({"ask control",
                     HostEvent::AskPermission{PermissionKind::Control, std::move(permission_reply)},
                     R"({"kind":"askPermission","permission":"control"})"});
    cases.push_back({"ask elevated",
                     HostEvent::AskPermission{PermissionKind::Elevated, std::move(elevated_reply)},
                     R"({"kind":"askPermission","permission":"elevated"})"});
    cases.push_back({"started with the code", HostEvent::Started{false},
                     R"({"kind":"started","password":false})"});
    cases.push_back({"started with the password", HostEvent::Started{true},
                     R"({"kind":"started","password":true})"});
    // The expected text contains a parenthesis followed by a quote, which would end a plain raw
    // string early, hence the json delimiter.
    cases.push_back({"ended, reason unchanged",
                     HostEvent::Ended{R"(ViewerLeft("closed by viewer"))"},
                     R"json({"kind":"ended","reason":"ViewerLeft(\"closed by viewer\")"})json"});
    for (const auto& c : cases) {
        EXPECT_EQ(host_event_payload(c.event).dump(), c.json) << c.name;
    }
}

// A forwarder of one sharing over a shell core whose page events are collected on this thread.
class Forwarder : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installed before the forwarder starts, so no event can be missed. It runs on this thread
        // while wait_for turns the main loop, so seen needs no lock.
        core->set_event_sink([this](std::vector<shell::detail::PageEvent>& batch) {
            for (auto& event : batch) {
                ASSERT_EQ(event.name, HOST_EVENT);
                seen.push_back(std::move(event.payload));
            }
        });
        shell.manage(app);
        // The forwarder gets the receiving end, and the fixture keeps the only sender so that
        // TearDown can close the channel.
        auto [sender, receiver] = runtime::channel<HostEvent>(peer::service::EVENT_CAPACITY);
        events.emplace(std::move(sender));
        // Started without a handle to join. Its "stopped" event is the sign that it has finished.
        runtime::spawn(forward_host_events(ForwarderInputs{
            .shell = shell,
            .events = std::move(receiver),
            .approval = app->approval,
            .permission = app->permission,
            .end = end,
        }));
    }

    void TearDown() override {
        // Dropping the sender closes the channel, which makes the forwarder say "stopped". Waiting
        // for that matters because the sink captures this and must not be called once the fixture
        // is gone.
        events.reset();
        wait_for(R"({"kind":"stopped"})");
    }

    void send(HostEvent event) {
        // Does not wait for room: a full channel fails the test. The assertion returns from this
        // helper only, not from the calling test.
        ASSERT_EQ(events->try_send(std::move(event)), runtime::TrySend::Ok);
    }

    // Drains the page events until `payload` has arrived (or a few seconds have passed); the
    // payloads received since the last call.
    std::vector<std::string> wait_for(const std::string& payload) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        // taken marks what earlier calls have handed out, from how far this call has searched. Two
        // waits for the same payload therefore need two events: after the first "ask" at index 0,
        // taken is 1 and the second search starts there.
        std::size_t from = taken;
        while (std::chrono::steady_clock::now() < give_up) {
            // Runs whatever is ready without blocking. The short sleep further down then gives the
            // forwarder time to send more.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            for (std::size_t i = from; i < seen.size(); ++i) {
                if (seen[i] == payload) {
                    // Includes the events that came before the match, so a test can check the
                    // order as well. With three new events and a match on the third, i is taken +
                    // 2 and three payloads are returned.
                    std::vector<std::string> out(seen.begin() + static_cast<long>(taken),
                                                 seen.begin() + static_cast<long>(i) + 1);
                    taken = i + 1;
                    return out;
                }
            }
            from = seen.size();
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "no page event " << payload;
        return {};
    }

    // What the asker of a question reads: the answer, or nothing for a dropped reply. Waits up
    // to a second.
    static std::optional<bool> answer_of(runtime::OneshotReceiver<bool>& answer) {
        // Two layers: the outer one is empty when the second runs out, the inner one when the
        // sender was dropped. Both come back as nullopt.
        auto got = velto_test::run_blocking(runtime::timeout(1s, answer.recv()));
        if (!got) return std::nullopt;
        return *got;
    }

    // Declared before shell, which is built from it.
    std::shared_ptr<shell::detail::Core> core = std::make_shared<shell::detail::Core>();
    shell::ShellHandle shell{core};
    std::shared_ptr<AppState> app = std::make_shared<AppState>();
    std::shared_ptr<runtime::Notify> end = runtime::Notify::create();
    // Optional so that SetUp can fill it and TearDown can destroy the sender while the rest of the
    // fixture lives on.
    std::optional<runtime::Sender<HostEvent>> events;
    std::vector<std::string> seen;
    std::size_t taken = 0;
};

TEST_F(Forwarder, AnUnansweredApprovalIsRefusedWhenTheNextOneArrives) {
    auto [first, first_answer] = runtime::oneshot<bool>();
    auto [second, second_answer] = runtime::oneshot<bool>();
    send(HostEvent::Ask{std::move(first)});
    send(HostEvent::Ask{std::move(second)});
    // Both events must be out before the answer is given; otherwise the answer could go to the
    // first question while the second is still on its way.
    wait_for(R"({"kind":"ask"})");
    wait_for(R"({"kind":"ask"})");
    // Parking the second reply replaced the first, and a dropped sender is how its asker learns of
    // the refusal.
    EXPECT_EQ(answer_of(first_answer), std::nullopt);
    ASSERT_TRUE(answer_approval(*app, true));
    EXPECT_EQ(answer_of(second_answer), true);
}

TEST_F(Forwarder, ASessionEndDropsTheOpenPermissionQuestionButNotTheApproval) {
    auto [approval, approval_answer] = runtime::oneshot<bool>();
    auto [permission, permission_answer] = runtime::oneshot<bool>();
    send(HostEvent::Ask{std::move(approval)});
    send(HostEvent::AskPermission{PermissionKind::Control, std::move(permission)});
    send(HostEvent::Ended{"Stopped"});
    // Comparing the whole list shows that the three events arrive in the order sent, with nothing
    // in between.
    EXPECT_EQ(wait_for(R"({"kind":"ended","reason":"Stopped"})"),
              (std::vector<std::string>{R"({"kind":"ask"})",
                                        R"({"kind":"askPermission","permission":"control"})",
                                        R"({"kind":"ended","reason":"Stopped"})"}));
    EXPECT_EQ(answer_of(permission_answer), std::nullopt);
    // The question is already gone, yet answering it is not an error: a click in the page may come
    // just after the session has ended.
    EXPECT_TRUE(answer_permission(*app, true));
    // The approval has a slot of its own, so the same session end left it open and its asker still
    // gets the answer.
    ASSERT_TRUE(answer_approval(*app, false));
    EXPECT_EQ(answer_of(approval_answer), false);
}

TEST_F(Forwarder, APoisonedSlotRefusesTheQuestionAndTheEventStillGoesOut) {
    // Done before the question is sent, so the forwarder meets the poisoned slot when it tries to
    // park the reply. It drops the reply instead, and the page still gets its event.
    poison(*app->approval);
    auto [reply, answer] = runtime::oneshot<bool>();
    send(HostEvent::Ask{std::move(reply)});
    wait_for(R"({"kind":"ask"})");
    EXPECT_EQ(answer_of(answer), std::nullopt);
    // Answering reports the poisoned slot as an error text instead of throwing.
    EXPECT_EQ(answer_approval(*app, true), std::unexpected(std::string("iç hata")));
}

// How the sharing slot is found when the channel closes, and how it is left.
TEST(ForwarderEnd, ReleasesOnlyItsOwnSharingBeforeSayingStopped) {
    // The four states the slot can be in when the channel closes. Later stands for a sharing that
    // was started before the old forwarder had finished.
    enum class Slot { Own, Later, Empty, Poisoned };
    struct Case {
        const char* name;
        Slot slot;
        bool filled_after;
    };
    const Case cases[] = {
        {"its own handles are taken out", Slot::Own, false},
        {"a later sharing's handles stay", Slot::Later, true},
        {"an empty slot stays empty", Slot::Empty, false},
        {"a poisoned slot is left as it is", Slot::Poisoned, true},
    };
    for (const auto& c : cases) {
        auto core = std::make_shared<shell::detail::Core>();
        const shell::ShellHandle shell(core);
        auto app = std::make_shared<AppState>();
        shell.manage(app);
        const auto end = runtime::Notify::create();
        auto [stop, stop_seen] = runtime::watch(false);
        if (c.slot != Slot::Empty) {
            // The guard ends with this block, so the slot is unlocked before it is poisoned or the
            // forwarder starts.
            auto guard = app->sharing.acquire();
            (*guard)->emplace(
                Sharing{.stop = std::move(stop),
                        .end = c.slot == Slot::Later ? runtime::Notify::create() : end});
        }
        // Comes after filling, so the poisoned slot still holds its handles.
        if (c.slot == Slot::Poisoned) poison(app->sharing);

        // What the slot held when the page heard "stopped".
        std::optional<bool> filled_at_stopped;
        // Runs on this thread when the main loop is turned below. A poisoned slot gives no guard
        // and is counted as filled, in line with its row.
        core->set_event_sink([&](std::vector<shell::detail::PageEvent>& batch) {
            for (const auto& event : batch) {
                if (event.payload != R"({"kind":"stopped"})") continue;
                auto guard = app->sharing.acquire();
                filled_at_stopped = guard ? (*guard)->has_value() : true;
            }
        });
        auto [sender, receiver] = runtime::channel<HostEvent>(peer::service::EVENT_CAPACITY);
        // Started with a handle, unlike in the fixture, so that the test can wait for the end of
        // the forwarder itself.
        auto forwarder = runtime::spawn_task(forward_host_events(ForwarderInputs{
            .shell = shell,
            .events = std::move(receiver),
            .approval = app->approval,
            .permission = app->permission,
            .end = end,
        }));
        { auto closing = std::move(sender); }
        // The sender was just moved into a block that has ended, which closed the channel. With
        // the sender still alive the forwarder would keep waiting and this join would not return.
        velto_test::run_blocking(forwarder.join());
        // The event is still queued after the join and is delivered only by turning the loop. If
        // it does not come within ten seconds the optional stays empty, which matches neither true
        // nor false and fails the check.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!filled_at_stopped && std::chrono::steady_clock::now() < give_up) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        EXPECT_EQ(filled_at_stopped, c.filled_after) << c.name;
        // Taken out means dropped: the service would see its stop sender gone.
        if (c.slot == Slot::Own) {
            // An empty slot alone could mean that the handles were moved elsewhere. The receiver
            // seeing no sender shows that they were destroyed.
            EXPECT_TRUE(stop_seen.sender_gone()) << c.name;
        }
    }
}

}  // namespace
}  // namespace velto_remote
