// The process entry of velto Remote. It takes no single-instance guard: several instances may run
// side by side. --help and --version are answered before anything of the desktop is touched, so
// they work without a display; any other argument is a usage error.
#include <cstdio>
#include <string_view>

#include "app/startup.hpp"
#include "velto_version.hpp"

namespace {

constexpr const char* kUsage = "usage: velto-remote [--help | --version]\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string_view arg = argv[1];
        if (argc == 2 && arg == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs(
                "\nOpens the window of velto Remote, to share this computer or connect to another\n"
                "one. See velto-remote(1).\n",
                stdout);
            return 0;
        }
        if (argc == 2 && arg == "--version") {
            std::printf("velto Remote %s\n", velto::kVersion);
            return 0;
        }
        std::fputs(kUsage, stderr);
        return 2;
    }
    velto_remote::start(velto_remote::program_startup());
}
