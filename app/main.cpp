// The process entry of velto Remote. It reads no arguments and takes no
// single-instance guard: several instances may run side by side.
#include "app/startup.hpp"

int main() {
    velto_remote::start(velto_remote::program_startup());
}
