#include "community/document.hpp"

#include <algorithm>
#include <utility>

#include "community/domain.hpp"

namespace tw {

namespace {

// Large enough that a copy of a 200,000-event list is a few thousand
// pointers, small enough that copying one chunk on a change stays cheap.
constexpr std::size_t kChunkSize = 128;

const Json& null_element() {
    static const Json null;
    return null;
}

}  // namespace

void JsonList::Spine::recount() {
    starts.resize(chunks.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        starts[i] = total;
        total += chunks[i]->size();
    }
    size = total;
}

JsonList::JsonList(Json array) {
    if (!array.is_array()) return;
    for (auto& element : array) push_back(std::move(element));
}

std::size_t JsonList::size() const { return spine_ ? spine_->size : 0; }

const Json& JsonList::operator[](std::size_t index) const {
    const auto& starts = spine_->starts;
    const auto chunk = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), index) -
                                                starts.begin()) - 1;
    return (*spine_->chunks[chunk])[index - starts[chunk]];
}

const Json& JsonList::front() const { return empty() ? null_element() : (*this)[0]; }

const Json& JsonList::back() const { return empty() ? null_element() : (*this)[size() - 1]; }

const Json& JsonList::const_iterator::operator*() const { return (*spine_->chunks[chunk_])[offset_]; }

JsonList::const_iterator& JsonList::const_iterator::operator++() {
    if (++offset_ == spine_->chunks[chunk_]->size()) {
        ++chunk_;
        offset_ = 0;
    }
    return *this;
}

JsonList::const_iterator JsonList::begin() const { return const_iterator(spine_.get(), 0, 0); }

JsonList::const_iterator JsonList::end() const {
    return const_iterator(spine_.get(), spine_ ? spine_->chunks.size() : 0, 0);
}

JsonList::Spine& JsonList::own_spine() {
    if (!spine_)
        spine_ = std::make_shared<Spine>();
    else if (spine_.use_count() > 1)
        spine_ = std::make_shared<Spine>(*spine_);
    return *spine_;
}

JsonList::Chunk& JsonList::own_chunk(std::size_t chunk) {
    auto& slot = own_spine().chunks[chunk];
    if (slot.use_count() > 1) {
        auto copy = std::make_shared<Chunk>();
        copy->reserve(kChunkSize);
        *copy = *slot;
        slot = std::move(copy);
    }
    return *slot;
}

void JsonList::push_back(Json value) {
    auto& spine = own_spine();
    if (spine.chunks.empty() || spine.chunks.back()->size() >= kChunkSize) {
        auto chunk = std::make_shared<Chunk>();
        chunk->reserve(kChunkSize);
        spine.chunks.push_back(std::move(chunk));
        spine.starts.push_back(spine.size);
    }
    own_chunk(spine.chunks.size() - 1).push_back(std::move(value));
    ++spine.size;
}

void JsonList::erase_front(std::size_t count) {
    if (count == 0 || !spine_) return;
    if (count >= spine_->size) {
        spine_.reset();
        return;
    }
    auto& spine = own_spine();
    std::size_t whole = 0;
    while (count >= spine.chunks[whole]->size()) count -= spine.chunks[whole++]->size();
    spine.chunks.erase(spine.chunks.begin(), spine.chunks.begin() + static_cast<std::ptrdiff_t>(whole));
    if (count > 0) {
        auto& first = own_chunk(0);
        first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count));
    }
    spine.recount();
}

std::size_t JsonList::remove_marked(const std::vector<std::vector<bool>>& marks) {
    auto& spine = own_spine();
    std::vector<std::shared_ptr<Chunk>> kept;
    kept.reserve(spine.chunks.size());
    std::size_t removed = 0;
    for (std::size_t c = 0; c < spine.chunks.size(); ++c) {
        const auto& m = marks[c];
        const auto gone = static_cast<std::size_t>(std::count(m.begin(), m.end(), true));
        if (gone == 0) {
            kept.push_back(std::move(spine.chunks[c]));
            continue;
        }
        removed += gone;
        if (gone == m.size()) continue;
        // A chunk no other copy holds gives up its elements; a shared one is
        // copied from.
        const bool unique = spine.chunks[c].use_count() == 1;
        auto chunk = std::make_shared<Chunk>();
        chunk->reserve(kChunkSize);
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (m[i]) continue;
            auto& element = (*spine.chunks[c])[i];
            chunk->push_back(unique ? std::move(element) : element);
        }
        kept.push_back(std::move(chunk));
    }
    spine.chunks = std::move(kept);
    spine.recount();
    if (spine.size == 0) spine_.reset();
    return removed;
}

Json JsonList::to_json() const {
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(size());
    for (const auto& element : *this) array.push_back(element);
    return array;
}

bool operator==(const JsonList& a, const JsonList& b) {
    if (a.shares_storage(b)) return true;
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (!json_same_or_equal(*ia, *ib)) return false;
    return true;
}

CommunityDocument CommunityDocument::from_json(Json document) {
    CommunityDocument doc;
    if (!document.is_object()) return doc;
    if (auto it = document.find("events"); it != document.end()) {
        doc.events = JsonList(std::move(*it));
        document.erase(it);
    }
    if (auto it = document.find("audit"); it != document.end()) {
        doc.audit = JsonList(std::move(*it));
        document.erase(it);
    }
    doc.state = std::move(document);
    return doc;
}

Json CommunityDocument::to_json() const {
    Json document = state.is_object() ? state : Json::object();
    document["events"] = events.to_json();
    document["audit"] = audit.to_json();
    return document;
}

bool operator==(const CommunityDocument& a, const CommunityDocument& b) {
    return a.events == b.events && a.audit == b.audit && json_strict_equal(a.state, b.state);
}

void trim_audit_log(CommunityDocument& document) {
    if (document.audit.size() > kMaxAuditEntries) document.audit.erase_front(document.audit.size() - kMaxAuditEntries);
}

}  // namespace tw
