#include "session_file_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/quote.hpp"

namespace quillmere::session {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kIndent = 2;

// Builds the value from the parser's events. The library's own builder with a callback would
// serve to catch repeated keys, but it looks through the enclosing object every time an object
// closes, which makes a file of many records quadratic to read.
class ValueBuilder final : public nlohmann::json_sax<json> {
 public:
    explicit ValueBuilder(const StreamedMembers* streamed) : streamed_(streamed) {}

    bool null() override { return place(nullptr); }
    bool boolean(bool value) override { return place(value); }
    bool number_integer(number_integer_t value) override { return place(value); }
    bool number_unsigned(number_unsigned_t value) override { return place(value); }
    bool number_float(number_float_t value, const string_t&) override { return place(value); }
    bool string(string_t& value) override { return place(std::move(value)); }
    bool binary(binary_t& value) override { return place(json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& name) override {
        key_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        error_ = fmt::format("not valid JSON: {}", error.what());
        return false;
    }

    // After the parser stopped early: the error it reported.
    Result<json> finish_failed() && { return fail(error_.value_or("not valid JSON")); }

    Result<json> finish() && {
        if (error_) return fail(std::move(*error_));
        if (repeated_) {
            return fail(fmt::format("the key {} is given twice", util::quote(*repeated_)));
        }
        return std::move(root_);
    }

 private:
    static constexpr std::size_t kOffPath = static_cast<std::size_t>(-1);

    // A container being read: where it is, how many steps of the streamed path lead to it
    // (kOffPath when none do), and for a streamed member, its key.
    struct Open {
        json* value;
        std::size_t steps;
        std::optional<std::string> streamed_key;
    };

    // Where a new value goes: the steps of the streamed path that lead to it, and whether it is
    // one of the streamed members.
    struct Slot {
        std::size_t steps = kOffPath;
        bool streamed = false;
    };

    Slot slot_for_next() const {
        if (streamed_ == nullptr) return {};
        if (open_.empty()) return {0, false};
        const Open& parent = open_.back();
        const auto& path = streamed_->path;
        if (parent.steps == kOffPath || parent.streamed_key) return {};
        if (parent.steps == path.size()) return {kOffPath, parent.value->is_object()};
        const auto& step = path[parent.steps];
        const bool on_path =
            parent.value->is_object()
                ? key_ == step.key
                : parent.value->get_ptr<const json::array_t*>()->size() == step.index;
        return {on_path ? parent.steps + 1 : kOffPath, false};
    }

    // Puts a value where the text has it; the pointer stays valid while the value's container is
    // the innermost one open.
    json* put(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& array = *parent.get_ptr<json::array_t*>();
            array.push_back(std::move(value));
            return &array.back();
        }
        auto& object = *parent.get_ptr<json::object_t*>();
        auto [at, inserted] = object.try_emplace(key_);
        // The first repeat is reported once the whole text has parsed; a syntax error counts first.
        if (!inserted && !repeated_) repeated_ = at->first;
        at->second = std::move(value);
        return &at->second;
    }

    void hand_over(std::string key, json value) {
        if (!streamed_->take(key, std::move(value)) && !repeated_) repeated_ = std::move(key);
    }

    bool place(json value) {
        if (slot_for_next().streamed) {
            hand_over(key_, std::move(value));
        } else {
            put(std::move(value));
        }
        return true;
    }
    bool open(json container) {
        const Slot slot = slot_for_next();
        if (slot.streamed) {
            // Streamed members never nest, so one value at a time is built aside.
            streamed_value_ = std::move(container);
            open_.push_back({&streamed_value_, slot.steps, key_});
        } else {
            open_.push_back({put(std::move(container)), slot.steps, std::nullopt});
        }
        return true;
    }
    bool close() {
        Open closing = std::move(open_.back());
        open_.pop_back();
        if (closing.streamed_key)
            hand_over(std::move(*closing.streamed_key), std::move(*closing.value));
        return true;
    }

    const StreamedMembers* streamed_;
    json root_;
    json streamed_value_;
    std::vector<Open> open_;
    std::string key_;
    std::optional<std::string> repeated_;
    std::optional<std::string> error_;
};

}  // namespace

void JsonWriter::begin_object() {
    open('{');
}

void JsonWriter::end_object() {
    close('}');
}

void JsonWriter::begin_array() {
    open('[');
}

void JsonWriter::end_array() {
    close(']');
}

void JsonWriter::key(std::string_view name) {
    new_line_in_container();
    quoted(name);
    out_ += ": ";
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    before_value();
    quoted(text);
}

void JsonWriter::number(std::uint64_t value) {
    before_value();
    decimal(value);
}

void JsonWriter::value(const ordered_json& value) {
    if (value.is_object()) {
        begin_object();
        for (const auto& [name, member] : value.items()) {
            key(name);
            this->value(member);
        }
        end_object();
    } else if (value.is_array()) {
        begin_array();
        for (const auto& element : value)
            this->value(element);
        end_array();
    } else {
        before_value();
        scalar(value);
    }
}

std::string JsonWriter::take() {
    counts_.clear();
    after_key_ = false;
    return std::exchange(out_, {});
}

// A member's value follows its key on the same line; an element starts a line of its own.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
    } else if (!counts_.empty()) {
        new_line_in_container();
    }
}

void JsonWriter::new_line_in_container() {
    out_ += counts_.back()++ == 0 ? "\n" : ",\n";
    out_.append(kIndent * counts_.size(), ' ');
}

void JsonWriter::open(char bracket) {
    before_value();
    out_ += bracket;
    counts_.push_back(0);
}

void JsonWriter::close(char bracket) {
    const bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (!empty) {
        out_ += '\n';
        out_.append(kIndent * counts_.size(), ' ');
    }
    out_ += bracket;
}

void JsonWriter::scalar(const ordered_json& value) {
    if (const auto* text = value.get_ptr<const std::string*>()) {
        quoted(*text);
    } else if (const auto* number = value.get_ptr<const std::uint64_t*>()) {
        decimal(*number);
    } else if (const auto* signed_number = value.get_ptr<const std::int64_t*>()) {
        decimal(*signed_number);
    } else {
        out_ += value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
}

// Most texts are plain printable ASCII, which the library writes unchanged between quotes; the
// library itself writes the rest (escapes, UTF-8 checked, invalid bytes replaced).
void JsonWriter::quoted(std::string_view text) {
    const bool plain = std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        out_ += '"';
        out_ += text;
        out_ += '"';
    } else {
        out_ += ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
}

template <class Integer>
void JsonWriter::decimal(Integer number) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    out_.append(digits, end);
}

Result<json> parse_json(std::string_view text, const StreamedMembers* streamed) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return fail(fmt::format("not valid JSON: a NUL byte at offset {}", nul));
    }
    ValueBuilder builder(streamed);
    try {
        if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true,
                             false)) {
            return std::move(builder).finish_failed();
        }
    } catch (const json::exception& e) {
        return fail(fmt::format("not valid JSON: {}", e.what()));
    }
    return std::move(builder).finish();
}

}  // namespace quillmere::session
