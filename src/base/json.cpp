#include "base/json.hpp"

#include <exception>

namespace tw {

namespace {

struct DepthExceeded : std::exception {
    const char* what() const noexcept override { return "JSON nesting too deep"; }
};

bool numbers_equal(const Json& a, const Json& b, bool same_sign_kind) {
    const bool a_float = a.is_number_float();
    const bool b_float = b.is_number_float();
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    if (same_sign_kind && a.is_number_unsigned() != b.is_number_unsigned()) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned())
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_integer() && !a.is_number_unsigned() && b.is_number_integer() && !b.is_number_unsigned())
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One signed, one unsigned: equal only when the signed one is not negative.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

Result<Json> parse_json(std::string_view text, JsonLimits limits) {
    if (text.size() > limits.max_bytes) return fail("JSON text too large");
    try {
        const auto max_depth = static_cast<int>(limits.max_depth);
        Json::parser_callback_t cb = [max_depth](int depth, Json::parse_event_t event, Json&) {
            if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
                depth >= max_depth)
                throw DepthExceeded();
            return true;
        };
        return Json::parse(text.begin(), text.end(), cb, true, false);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

bool json_strict_equal(const Json& a, const Json& b, bool same_sign_kind) {
    if (a.is_number() && b.is_number()) return numbers_equal(a, b, same_sign_kind);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            auto ib = b.begin();
            for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
                if (ia.key() != ib.key() || !json_strict_equal(*ia, *ib, same_sign_kind)) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_strict_equal(a[i], b[i], same_sign_kind)) return false;
            return true;
        }
        default:
            return a == b;
    }
}

std::string json_file_text(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string json_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const Json& field(const Json& value, std::string_view key) {
    static const Json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

std::string_view text_of(const Json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

std::string_view str_field(const Json& value, std::string_view key) { return text_of(field(value, key)); }

std::span<const Json> array_field(const Json& value, std::string_view key) {
    const Json& v = field(value, key);
    if (!v.is_array()) return {};
    const auto& items = v.get_ref<const Json::array_t&>();
    return {items.data(), items.size()};
}

std::optional<std::uint64_t> unsigned_integer(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Values written in process may hold a non-negative count as a signed
    // integer; only a parsed negative number is signed for good.
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

bool same_json(const Json& a, const Json& b) {
    if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    return json_strict_equal(a, b);
}

}  // namespace tw
