#pragma once
// Immutable text held as slices of shared strings.
//
// A message that goes to many connections, most of it alike for all of
// them (the members list of a snapshot), is held once: each connection's
// text is a short sequence of slices into strings that every text of the
// broadcast shares. Writers send the slices as one message with a gather
// write; nothing joins them unless a caller asks for the flat text.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class SharedText {
public:
    SharedText() = default;
    // One piece holding `whole`.
    explicit SharedText(std::string whole);

    // Appends `slice`, which must lie within `*owner`; the text keeps a
    // reference to `owner`. An empty slice adds nothing.
    void append(std::shared_ptr<const std::string> owner, std::string_view slice);
    // Appends the whole of `owner`.
    void append(std::shared_ptr<const std::string> owner);
    // Appends a piece of its own.
    void append(std::string text);

    // The slices in order; together they are the text.
    std::span<const std::string_view> pieces() const { return pieces_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The strings the text keeps alive (to measure what texts hold).
    std::span<const std::shared_ptr<const std::string>> owners() const { return owners_; }
    // The text as one string (for tests and logs, not for sending).
    std::string flat() const;

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.flat() == b.flat(); }

private:
    std::vector<std::shared_ptr<const std::string>> owners_;
    std::vector<std::string_view> pieces_;
    std::size_t size_ = 0;
};

// How a finished text is handed around: one immutable text, shared by every
// queue that carries it.
using SharedTextPtr = std::shared_ptr<const SharedText>;

}  // namespace tw
