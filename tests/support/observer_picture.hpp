// The picture the input observer (input_observer.cpp) paints: a colour for every pixel of its
// window, different for each of the first 2048x2048 pixels, so that a captured copy that is
// shifted, scaled, cut or has its channels swapped differs from it. Shared by the observer and
// the tests that compare a captured or remotely shown screen with it.
#pragma once

#include <cstdint>

namespace velto_test {

// The colour at window pixel (x, y) as 0xRRGGBB: red follows x and green y within each 256-pixel
// band, blue tells the bands apart.
constexpr std::uint32_t observer_pixel(int x, int y) {
    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    const std::uint32_t blue = (((ux >> 8) & 7u) << 5) | (((uy >> 8) & 7u) << 2) | 1u;
    return ((ux & 0xffu) << 16) | ((uy & 0xffu) << 8) | blue;
}

}  // namespace velto_test
