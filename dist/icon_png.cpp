// Writes the program's logo as a PNG file for the desktop's icon theme, drawn
// from the same shapes as the window icon (app/logo.hpp). Run by the build:
//   velto-icon-png SIZE OUTPUT.png
// Sizes other than the window icon's are smoothed; exit status 1 on a wrong
// argument or a file that cannot be written.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/logo.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velto-icon-png SIZE OUTPUT.png\n");
        return 1;
    }
    const std::string_view text(argv[1]);
    std::uint32_t size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (error != std::errc() || end != text.data() + text.size() || size < 16 || size > 1024) {
        std::fprintf(stderr, "velto-icon-png: the size must be a number from 16 to 1024\n");
        return 1;
    }
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    velto_remote::logo::draw(rgba, size, size == velto_remote::logo::kWindowIconSize ? 1 : 4);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(size), static_cast<int>(size),
                                                 static_cast<int>(size * 4), nullptr, nullptr);
    GError* failure = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, argv[2], "png", &failure, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) {
        std::fprintf(stderr, "velto-icon-png: %s\n",
                     failure != nullptr ? failure->message : argv[2]);
        g_clear_error(&failure);
        return 1;
    }
    return 0;
}
