// The input observer: a GTK 3 window that covers its monitor (full screen where a window manager
// or compositor grants it, else placed with --geometry), paints the known picture of
// observer_picture.hpp and writes one line for every input event it receives, so that a test
// sees what reached a native client of the desktop (GDK_BACKEND=wayland or x11 decides which).
//
//   input_observer [--geometry WxH+X+Y] [--output FILE]
//
// Lines (window coordinates, root coordinates after "root"):
//   mapped W H                      the picture is drawn at its final size
//   motion X Y root RX RY
//   enter X Y root RX RY            the pointer arrived over the window there
//   button press|release N X Y      N is GDK's button number (1 left, 2 middle, 3 right)
//   scroll up|down|left|right X Y   a wheel step
//   scroll smooth DX DY X Y         a smooth scroll
//   key press|release NAME TEXT     NAME the keyval's name, TEXT its character ("-" for none;
//                                   a space is " ", so TEXT is the rest of the line)
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/observer_picture.hpp"

namespace {

struct Observer {
    FILE* out = stdout;
    GtkWidget* window = nullptr;
    cairo_surface_t* picture = nullptr;
    int want_width = 0;
    int want_height = 0;
    bool announced = false;
};

void emit(Observer& observer, const std::string& line) {
    std::fputs(line.c_str(), observer.out);
    std::fputc('\n', observer.out);
    std::fflush(observer.out);
}

std::string number(double value) {
    return std::to_string(static_cast<long>(value));
}

cairo_surface_t* paint_picture(int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        auto* row =
            reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) row[x] = velto_test::observer_pixel(x, y);
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto& observer = *static_cast<Observer*>(data);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (observer.picture == nullptr || cairo_image_surface_get_width(observer.picture) != width ||
        cairo_image_surface_get_height(observer.picture) != height) {
        if (observer.picture != nullptr) cairo_surface_destroy(observer.picture);
        observer.picture = paint_picture(width, height);
    }
    // Copied, not blended or filtered: every pixel must be exactly the picture's.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, observer.picture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    // A window first drawn at its requested size and later made full screen is only announced
    // once it covers what it will cover.
    if (!observer.announced && width >= observer.want_width && height >= observer.want_height) {
        observer.announced = true;
        emit(observer, "mapped " + std::to_string(width) + " " + std::to_string(height));
    }
    return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    emit(*static_cast<Observer*>(data), "motion " + number(event->x) + " " + number(event->y) +
                                            " root " + number(event->x_root) + " " +
                                            number(event->y_root));
    return TRUE;
}

// The pointer arriving over the window says where it is, with no motion event of its own: the
// first move of a new pointer device often is just that.
gboolean on_enter(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    emit(*static_cast<Observer*>(data), "enter " + number(event->x) + " " + number(event->y) +
                                            " root " + number(event->x_root) + " " +
                                            number(event->y_root));
    return TRUE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    // Double and triple clicks come as extra events after the plain presses: not a new press.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
    const char* what = event->type == GDK_BUTTON_PRESS ? "press" : "release";
    emit(*static_cast<Observer*>(data), std::string("button ") + what + " " +
                                            std::to_string(event->button) + " " + number(event->x) +
                                            " " + number(event->y));
    return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto& observer = *static_cast<Observer*>(data);
    const std::string at = number(event->x) + " " + number(event->y);
    switch (event->direction) {
        case GDK_SCROLL_UP:
            emit(observer, "scroll up " + at);
            break;
        case GDK_SCROLL_DOWN:
            emit(observer, "scroll down " + at);
            break;
        case GDK_SCROLL_LEFT:
            emit(observer, "scroll left " + at);
            break;
        case GDK_SCROLL_RIGHT:
            emit(observer, "scroll right " + at);
            break;
        case GDK_SCROLL_SMOOTH: {
            char deltas[64];
            std::snprintf(deltas, sizeof deltas, "%g %g", event->delta_x, event->delta_y);
            emit(observer, std::string("scroll smooth ") + deltas + " " + at);
            break;
        }
    }
    return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    const char* name = gdk_keyval_name(event->keyval);
    const gunichar code = gdk_keyval_to_unicode(event->keyval);
    std::string text = "-";
    if (code >= 0x20 && code != 0x7f) {
        char utf8[8] = {};
        g_unichar_to_utf8(code, utf8);
        text = utf8;
    }
    emit(*static_cast<Observer*>(data), std::string("key ") +
                                            (event->type == GDK_KEY_PRESS ? "press " : "release ") +
                                            (name != nullptr ? name : "unknown") + " " + text);
    return TRUE;
}

bool parse_geometry(const char* text, int& width, int& height, int& x, int& y) {
    return std::sscanf(text, "%dx%d+%d+%d", &width, &height, &x, &y) == 4 && width > 0 &&
           height > 0;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Observer observer;
    const char* geometry = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--geometry") == 0 && i + 1 < argc) {
            geometry = argv[++i];
        } else if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
            observer.out = std::fopen(argv[++i], "w");
            if (observer.out == nullptr) {
                std::perror(argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: input_observer [--geometry WxH+X+Y] [--output FILE]\n");
            return 2;
        }
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    observer.window = window;
    gtk_window_set_title(GTK_WINDOW(window), "input observer");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK |
                                      GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                      GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    g_signal_connect(area, "draw", G_CALLBACK(on_draw), &observer);
    g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_motion), &observer);
    g_signal_connect(window, "enter-notify-event", G_CALLBACK(on_enter), &observer);
    g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), &observer);
    g_signal_connect(window, "button-release-event", G_CALLBACK(on_button), &observer);
    g_signal_connect(window, "scroll-event", G_CALLBACK(on_scroll), &observer);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), &observer);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), &observer);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    int x = 0;
    int y = 0;
    if (geometry != nullptr) {
        if (!parse_geometry(geometry, observer.want_width, observer.want_height, x, y)) {
            std::fprintf(stderr, "input_observer: bad geometry %s\n", geometry);
            return 2;
        }
        gtk_window_move(GTK_WINDOW(window), x, y);
        gtk_window_set_default_size(GTK_WINDOW(window), observer.want_width, observer.want_height);
    } else {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
        GdkRectangle area_of_monitor{};
        if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area_of_monitor);
        observer.want_width = area_of_monitor.width;
        observer.want_height = area_of_monitor.height;
        gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, area_of_monitor.width),
                                    std::max(1, area_of_monitor.height));
        gtk_window_move(GTK_WINDOW(window), area_of_monitor.x, area_of_monitor.y);
        gtk_window_fullscreen(GTK_WINDOW(window));
    }
    gtk_widget_show_all(window);
    gtk_main();
    if (observer.picture != nullptr) cairo_surface_destroy(observer.picture);
    return 0;
}
