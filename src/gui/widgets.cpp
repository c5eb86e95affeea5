#include "gui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

namespace quillmere::gui {

namespace {

constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu/";
constexpr float kBodySize = 15.0f;
constexpr float kSmallSize = 12.5f;
constexpr float kHeadingSize = 21.0f;

// The characters the text faces carry: texts from outside the window (a home folder's name, the
// other station's notes) may be in any European script. Pairs of first and last code point, zero
// ended; the atlas takes only the glyphs a face has, so a range it lacks in part costs nothing.
// The atlas must keep the table until it is built, hence its static storage.
constexpr ImWchar kTextGlyphs[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1 ("·" of the cards' details), Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x1E00, 0x1EFF,  // Latin Extended Additional
    0x2000, 0x206F,  // General Punctuation (dashes, quotes, the ellipsis of clipped texts)
    0x20A0, 0x20BF,  // currency signs
    0xFFFD, 0xFFFD,  // the replacement character of invalid bytes, also shown for a missing glyph
    0,
};
// The heading face draws only the window's name.
constexpr ImWchar kHeadingGlyphs[] = {0x0020, 0x007E, 0};

// The face from the system's font directory; none when it is not installed.
ImFont* system_font(const char* file, float size, const ImWchar* glyphs = kTextGlyphs) {
    const std::filesystem::path path = std::filesystem::path(kFontDir) / file;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return nullptr;
    return ImGui::GetIO().Fonts->AddFontFromFileTTF(path.c_str(), size, nullptr, glyphs);
}

void text_item(std::string_view text, ImU32 colour, ImFont* font) {
    if (font != nullptr) ImGui::PushFont(font);
    if (colour != 0) ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (colour != 0) ImGui::PopStyleColor();
    if (font != nullptr) ImGui::PopFont();
}

}  // namespace

Fonts install_fonts() {
    Fonts fonts;
    // The atlas's height as its glyphs need, not the next power of two: less to upload at start.
    ImGui::GetIO().Fonts->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    fonts.body = system_font("DejaVuSans.ttf", kBodySize);
    if (fonts.body == nullptr) {
        ImGui::GetIO().Fonts->AddFontDefault();
        return fonts;
    }
    fonts.strong = system_font("DejaVuSans-Bold.ttf", kBodySize);
    fonts.small = system_font("DejaVuSans.ttf", kSmallSize);
    fonts.mono = system_font("DejaVuSansMono.ttf", kSmallSize + 1.0f);
    fonts.heading = system_font("DejaVuSans-Bold.ttf", kHeadingSize, kHeadingGlyphs);
    return fonts;
}

void use_view(ViewState& view) {
    ImGui::GetIO().UserData = &view;
}

ViewState* view_state() {
    return static_cast<ViewState*>(ImGui::GetIO().UserData);
}

const Fonts& fonts() {
    static constexpr Fonts kDefault{};
    const ViewState* view = view_state();
    return view != nullptr ? view->fonts : kDefault;
}

std::string_view result_word(Status status) {
    return ledger::word(status);
}

ImU32 result_colour(Status status) {
    switch (status) {
        case Status::Pass:
            return kGreen;
        case Status::Fail:
            return kRed;
        case Status::Skip:
            return kGrey;
        case Status::Interrupted:
            return kOrange;
    }
    return kGrey;
}

void label(std::string_view text, ImU32 colour) {
    text_item(text, colour, nullptr);
}

void strong_label(std::string_view text, ImU32 colour) {
    const ImU32 shown = colour != 0 ? colour : ImGui::GetColorU32(ImGuiCol_Text);
    text_item(text, shown, fonts().strong);
}

void weak_label(std::string_view text) {
    text_item(text, ImGui::GetColorU32(ImGuiCol_TextDisabled), nullptr);
}

void small_label(std::string_view text, ImU32 colour) {
    text_item(text, colour, fonts().small);
}

void mono_label(std::string_view text, ImU32 colour) {
    text_item(text, colour, fonts().mono);
}

void heading(std::string_view text) {
    text_item(text, 0, fonts().heading);
}

void wrapped_label(std::string_view text, ImU32 colour) {
    ImGui::PushTextWrapPos(0.0f);
    text_item(text, colour, nullptr);
    ImGui::PopTextWrapPos();
}

WrapRow::WrapRow()
    : right_edge_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}

void WrapRow::next(float width) {
    if (!first_) {
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        if (ImGui::GetItemRectMax().x + spacing + width <= right_edge_) ImGui::SameLine();
    }
    first_ = false;
}

float WrapRow::text_width(std::string_view text, ImFont* font) {
    if (font == nullptr) font = ImGui::GetFont();
    return font
        ->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size())
        .x;
}

float WrapRow::button_width(std::string_view text) {
    return text_width(text) + ImGui::GetStyle().FramePadding.x * 2;
}

bool button(const char* text, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(text);
    ImGui::EndDisabled();
    return clicked && enabled;
}

void spinner() {
    constexpr int kDots = 8;
    const float size = ImGui::GetFrameHeight();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    if (ViewState* view = view_state())
        view->spinner = ImVec4(origin.x, origin.y, origin.x + size, origin.y + size);
    const ImVec2 centre(origin.x + size / 2, origin.y + size / 2);
    const float radius = size * 0.35f;
    const int lit = static_cast<int>(std::fmod(ImGui::GetTime() / kSpinnerStepSecs, kDots));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (int i = 0; i < kDots; ++i) {
        const float angle = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / kDots;
        const ImVec2 dot(centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle));
        // The lit dot and its two predecessors fade out behind it.
        const int behind = (lit - i + kDots) % kDots;
        const float alpha = behind < 3 ? 1.0f - 0.3f * static_cast<float>(behind) : 0.15f;
        draw->AddCircleFilled(dot, size * 0.08f, ImGui::GetColorU32(ImGuiCol_Text, alpha));
    }
}

namespace {

void splitter(const char* id, float& size, float min, float max, ImVec2 extent, bool vertical) {
    ImGui::InvisibleButton(id, extent);
    if (ImGui::IsItemActive()) {
        const ImVec2 delta = ImGui::GetIO().MouseDelta;
        size += vertical ? delta.x : -delta.y;
    }
    size = std::clamp(size, min, std::max(min, max));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
        ImGui::GetWindowDrawList()->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                                  ImGui::GetColorU32(ImGuiCol_SeparatorHovered));
    } else {
        const ImVec2 lo = ImGui::GetItemRectMin();
        const ImVec2 hi = ImGui::GetItemRectMax();
        const ImVec2 a =
            vertical ? ImVec2((lo.x + hi.x) / 2, lo.y) : ImVec2(lo.x, (lo.y + hi.y) / 2);
        const ImVec2 b =
            vertical ? ImVec2((lo.x + hi.x) / 2, hi.y) : ImVec2(hi.x, (lo.y + hi.y) / 2);
        ImGui::GetWindowDrawList()->AddLine(a, b, ImGui::GetColorU32(ImGuiCol_Separator));
    }
}

}  // namespace

void vertical_splitter(const char* id, float& size, float min, float max, float height) {
    splitter(id, size, min, max, ImVec2(ImGui::GetStyle().ItemSpacing.x, height), true);
}

void horizontal_splitter(const char* id, float& size, float min, float max, float width) {
    splitter(id, size, min, max, ImVec2(width, ImGui::GetStyle().ItemSpacing.y), false);
}

GroupFrame::GroupFrame()
    : start_(ImGui::GetCursorScreenPos()), width_(ImGui::GetContentRegionAvail().x) {
    constexpr float kMargin = 6.0f;
    ImGui::SetCursorScreenPos(ImVec2(start_.x + kMargin, start_.y + kMargin));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(1.0f, width_ - 2 * kMargin));
}

GroupFrame::~GroupFrame() {
    constexpr float kMargin = 6.0f;
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + kMargin;
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::GetWindowDrawList()->AddRect(start_, ImVec2(start_.x + width_, bottom),
                                        ImGui::GetColorU32(ImGuiCol_Border), style.FrameRounding, 0,
                                        std::max(1.0f, style.FrameBorderSize));
    ImGui::SetCursorScreenPos(start_);
    ImGui::Dummy(ImVec2(width_, bottom - start_.y));
}

}  // namespace quillmere::gui
