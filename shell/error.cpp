/*
 * Turns an error value into text through one switch; the returned views point at string literals,
 * so they stay valid after the call.
 */
#include "shell/error.hpp"

namespace shell {

std::string_view message(ShellError error) {
    switch (error) {
        case ShellError::ChannelClosed:
            return "the page channel is closed";
        case ShellError::NoDataHome:
            return "no home directory for the application data";
        case ShellError::DisplayUnavailable:
            return "unable to open the display";
        case ShellError::ExtensionRefused:
            return "the window's web-process extension cannot be used";
    }
    // Reached only by a value that is no named enumerator; with no default label, compilers can
    // warn when a new one lacks a case.
    return "unknown window layer error";
}

}  // namespace shell
