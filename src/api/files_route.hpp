#pragma once
// The HTTP side of the files routes: hands a member's request on "/files"
// and below, with what its row asks for and the values of its path's
// captures, to the files handler and turns its answer into a reply.

#include "api/http.hpp"
#include "media/files.hpp"

namespace tw {

// A JSON object as it is; a chunk as bytes to save, never to cache.
HttpResponse files_response(FilesReply reply);

// The handler of the files rows that ask for `action`. For a member whose
// ticket was verified and charged and who holds an upload permit; the
// access check comes with the first locked step.
ApiHandler files_route(FilesAction action);

}  // namespace tw
