// Small checks of the page's elements by id for page tests: the text an element shows, whether
// it is hidden, and waits for either. Failures are GoogleTest failures at the call.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/app/page_driver.hpp"

namespace velto_test {

inline std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump();
}

// The text of element `id`.
inline std::string text(PageDriver& page, const std::string& id) {
    const nlohmann::json value =
        page.eval("return document.getElementById(" + quoted(id) + ").textContent;");
    return value.is_string() ? value.get<std::string>() : "<no element " + id + ">";
}

inline bool wait_text(PageDriver& page, const std::string& id, const std::string& expected) {
    const bool seen = page.wait_until("return document.getElementById(" + quoted(id) +
                                      ").textContent === " + quoted(expected) + ";");
    EXPECT_TRUE(seen) << id << " reads " << quoted(text(page, id)) << ", not " << quoted(expected);
    return seen;
}

// Waits until the text of element `id` matches the JavaScript regular expression `pattern`.
inline bool wait_text_like(PageDriver& page, const std::string& id, const std::string& pattern) {
    const bool seen = page.wait_until("return /" + pattern + "/.test(document.getElementById(" +
                                      quoted(id) + ").textContent);");
    EXPECT_TRUE(seen) << id << " reads " << quoted(text(page, id)) << ", not like /" << pattern
                      << "/";
    return seen;
}

// Whether element `id` takes up any room on the page.
inline bool shown(PageDriver& page, const std::string& id) {
    return page.eval("return document.getElementById(" + quoted(id) +
                     ").getClientRects().length > 0;") == true;
}

// Waits until the page's own event subscriptions were answered, so that an emitted event is not
// dropped: the bridge answers calls in order.
inline void wait_listening(PageDriver& page) {
    page.wait_until(
        "return await window.velto.invoke('plugin:event|listen', {event: '__probe', handler: 0})"
        ".then(() => true, () => false);");
}

inline bool hidden(PageDriver& page, const std::string& id) {
    return page.eval("return document.getElementById(" + quoted(id) + ").hidden;") == true;
}

inline bool wait_hidden(PageDriver& page, const std::string& id, bool expected) {
    return page.wait_until("return document.getElementById(" + quoted(id) +
                           ").hidden === " + (expected ? "true" : "false") + ";");
}

}  // namespace velto_test
