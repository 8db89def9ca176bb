// A person at the GNOME test desktop who answers the portal's sharing dialog
// (tests/support/portal_dialog.py, through the accessibility tree). Made before the program under
// test asks the portal; it waits in the background for the dialog and answers it once. Owns the
// answering process (killed when destroyed). States: waiting, then done (answered, or found no
// dialog, or failed).
#pragma once

#include <string>

#include "tests/support/child_process.hpp"

namespace velto_test {

struct GnomeDesktop;

class PortalDialog {
  public:
    enum class Answer {
        // "Share" with the first monitor: the screen, and no control of it.
        Share,
        // "Allow remote interaction" ticked, then "Share".
        ShareWithControl,
        // Every monitor picked, then "Share".
        ShareEveryMonitor,
        // "Cancel".
        Cancel,
        // Nobody answers, and none may appear: done() is true when no dialog appeared within
        // `seconds`.
        ExpectNone,
    };

    // The titles of the two dialogs: the screen alone, and the screen with control.
    static constexpr const char* kScreenDialog = "Screen Share";
    static constexpr const char* kControlDialog = "Remote desktop";

    // Starts waiting for a dialog (only one titled `title` when given); `seconds` bounds the
    // wait (for ExpectNone, how long none may appear).
    PortalDialog(const GnomeDesktop& desktop, Answer answer, int seconds = 60,
                 const std::string& title = {});

    // Waits for the answer; true when it was given (for ExpectNone: no dialog came).
    bool done();
    // The dialog's title ("Screen Share", "Remote desktop"); empty while none was seen.
    std::string title();
    // What went wrong, for a failed expectation's message.
    std::string errors();

  private:
    ChildProcess process_;
    bool done_ = false;
};

}  // namespace velto_test
