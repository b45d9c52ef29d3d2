/*
 * Builds the first contents of a SQLite store and writes them. initial_document picks the source,
 * a sealed file or the given first start, and takes both through the same object check, split and
 * audit trim; write_initial_document then turns such a document into rows. A failed step returns
 * its error at once, so the commit is reached only when every row has been written.
 */
#include "store/migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/fs.hpp"
#include "store/rows.hpp"
#include "store/sealed.hpp"

namespace tw {

bool is_absent(const std::filesystem::path& path) {
    struct stat st{};
    // A path that exists but cannot be reached, say for lack of permission, counts as present, so
    // initial_document tries to read it instead of beginning afresh with first_start.
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<void> write_initial_document(sql::Connection& connection, std::span<const std::uint8_t> key,
                                    const CommunityDocument& document) {
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return fail(std::move(transaction.error()));
    for (const auto& event : document.events)
        if (auto inserted = insert_event_row(connection, key, event); !inserted) return inserted;
    // Insertion order sets the ordinals, and persist_audit later drops the lowest ones as the
    // oldest, so the entries must go in oldest first.
    for (const auto& entry : document.audit)
        if (auto inserted = insert_audit_row(connection, key, entry); !inserted) return inserted;
    if (auto inserted = write_state_row(connection, key, document.state, kInsertState, document.lists); !inserted)
        return inserted;
    return transaction->commit();
}

Error missing_store_error(const std::filesystem::path& base_path) {
    return Error("Store file is missing: " + sqlite_path_of(base_path).string() + " (" + base_path.string() +
                 " was already migrated to it)");
}

Result<CommunityDocument> initial_document(const std::filesystem::path& base_path, std::span<const std::uint8_t> key,
                                           const Json& first_start) {
    Json document;
    if (is_absent(base_path)) {
        document = first_start;
    } else {
        auto sealed = read_file(base_path);
        if (!sealed) return fail(std::move(sealed.error()));
        auto opened =
            open_sealed_payload({reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()}, key);
        if (!opened) return fail(std::move(opened.error()));
        document = std::move(*opened);
    }
    if (!document.is_object()) return fail("Invalid community state");
    auto split = CommunityDocument::from_json(std::move(document));
    trim_audit_log(split);
    return split;
}

}  // namespace tw
