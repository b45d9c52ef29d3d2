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

void json_compact_into(const Json& value, std::string& out) {
    out.clear();
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
}

}  // namespace tw
