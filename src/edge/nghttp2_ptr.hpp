#pragma once
// Owning pointers for the nghttp2 objects of an HTTP/2 connection.

#include <nghttp2/nghttp2.h>

#include "base/owned_ptr.hpp"

namespace tw {

using Nghttp2SessionPtr = OwnedPtr<nghttp2_session, nghttp2_session_del>;
using Nghttp2CallbacksPtr = OwnedPtr<nghttp2_session_callbacks, nghttp2_session_callbacks_del>;
using Nghttp2OptionPtr = OwnedPtr<nghttp2_option, nghttp2_option_del>;

}  // namespace tw
