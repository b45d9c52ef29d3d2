#pragma once
// A community command run the way the socket door runs it: through the
// CommunityCommand of the message row its "type" names.

#include <string>
#include <string_view>
#include <utility>

#include "administration/command_applier.hpp"
#include "realtime/message_table.hpp"

namespace twtest {

// The whole applier: request id, the row's steps and handler, then the
// revision and audit entry the row asks for.
// The document's state is whole (its long lists among its keys) before
// and after, as the tests write and read it.
inline tw::Result<void> apply_command(tw::CommunityDocument& document, std::string_view actor, const tw::Json& command,
                                      tw::SystemTime now) {
    const tw::MessageRow& row = tw::message_row(tw::str_field(command, "type"));
    document.lists.take_from(document.state);
    auto result = tw::apply_command(document, actor, row.type, row.command, command, now);
    document.lists.put_into(document.state);
    document.lists = {};
    return result;
}

// The row's steps and handler alone on `state` (whole), for tests of one family
// that look at the state they leave; a type no command row lists is the
// applier's "Unsupported command".
inline tw::Result<void> run_command(tw::Json& state, std::string_view actor, const tw::Json& command,
                                    tw::SystemTime now = {}) {
    const tw::MessageRow& row = tw::message_row(tw::str_field(command, "type"));
    if (row.command.handler.run == nullptr) return tw::fail(std::string(tw::kUnsupportedCommand));
    tw::CommunityDocument document;
    document.state = std::move(state);
    document.lists.take_from(document.state);
    tw::CommandCall call{document, actor, command, now};
    auto result = tw::run_command(call, row.command);
    document.lists.put_into(document.state);
    state = std::move(document.state);
    return result;
}

}  // namespace twtest
