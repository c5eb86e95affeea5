#pragma once

// The window's small drawing vocabulary over Dear ImGui: its fonts and colours, labels in
// strong, weak, small or monospace text, rows that wrap when the width runs out, group frames,
// splitters and the spinner. Window's thread only, inside a frame.

#include <imgui.h>

#include <optional>
#include <string_view>

#include "ledger.hpp"

namespace quillmere::gui {

// The fonts the window draws with; a null font is the atlas's default.
struct Fonts {
    ImFont* body = nullptr;
    ImFont* strong = nullptr;
    ImFont* small = nullptr;
    ImFont* mono = nullptr;
    ImFont* heading = nullptr;
};

// Adds the fonts to the current context's atlas: the system's DejaVu faces when they are
// installed, else the toolkit's own font in every role. Call once, before the first frame.
Fonts install_fonts();

// What the drawing keeps in the toolkit context for the window loop: the fonts, and where the
// spinner stood in the last frame (display points), when it drew one.
struct ViewState {
    Fonts fonts;
    std::optional<ImVec4> spinner;
};
// Makes `view` the current context's; it must outlive the context's frames.
void use_view(ViewState& view);
// The current context's view state; none before `use_view`.
ViewState* view_state();
// The current context's fonts (all default before `use_view`).
const Fonts& fonts();

// The result and status colours (red, green, blue).
inline constexpr ImU32 rgb(int r, int g, int b) {
    return IM_COL32(r, g, b, 255);
}
inline constexpr ImU32 kGreen = rgb(46, 160, 67);
inline constexpr ImU32 kRed = rgb(208, 54, 54);
inline constexpr ImU32 kGrey = rgb(138, 138, 138);
inline constexpr ImU32 kOrange = rgb(208, 128, 32);

// The word and colour of a result.
std::string_view result_word(Status status);
ImU32 result_colour(Status status);

// Labels: plain, strong, weak (dimmed), small, monospace; each with an optional colour (0: the
// style's). Each is one item.
void label(std::string_view text, ImU32 colour = 0);
void strong_label(std::string_view text, ImU32 colour = 0);
void weak_label(std::string_view text);
void small_label(std::string_view text, ImU32 colour = 0);
void mono_label(std::string_view text, ImU32 colour = 0);
void heading(std::string_view text);
// A label that wraps at the region's right edge.
void wrapped_label(std::string_view text, ImU32 colour = 0);

// Places items left to right, starting a new line when the next item would not fit.
class WrapRow {
 public:
    WrapRow();
    // Call before each item with the item's width.
    void next(float width);
    // Widths of the common items.
    static float text_width(std::string_view text, ImFont* font = nullptr);
    static float button_width(std::string_view text);

 private:
    bool first_ = true;
    float right_edge_ = 0;
};

// A button that does nothing while `enabled` is false (drawn dimmed).
bool button(const char* text, bool enabled = true);

// A spinner as high as a standard control, one step per `kSpinnerStepSecs`; it notes its place
// in the view state, so that the window loop can show a step by redrawing the spinner alone.
inline constexpr double kSpinnerStepSecs = 0.25;
void spinner();

// A vertical or horizontal bar the user drags to resize a panel; `size` is the panel's width or
// height, kept within [min, max].
void vertical_splitter(const char* id, float& size, float min, float max, float height);
void horizontal_splitter(const char* id, float& size, float min, float max, float width);

// A framed group as wide as the region, while the object lives: 6 points of inner margin, the
// style's border and rounding.
class GroupFrame {
 public:
    GroupFrame();
    ~GroupFrame();
    GroupFrame(const GroupFrame&) = delete;
    GroupFrame& operator=(const GroupFrame&) = delete;

 private:
    ImVec2 start_;
    float width_ = 0;
};

}  // namespace quillmere::gui
