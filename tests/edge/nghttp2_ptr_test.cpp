#include "edge/nghttp2_ptr.hpp"

#include <gtest/gtest.h>

namespace {

// The three owners make a working server session together and free it in
// any order they go out of scope.
TEST(Nghttp2Ptr, OwnersMakeAWorkingServerSession) {
    tw::Nghttp2CallbacksPtr callbacks([] {
        nghttp2_session_callbacks* raw = nullptr;
        EXPECT_EQ(nghttp2_session_callbacks_new(&raw), 0);
        return raw;
    }());
    tw::Nghttp2OptionPtr option([] {
        nghttp2_option* raw = nullptr;
        EXPECT_EQ(nghttp2_option_new(&raw), 0);
        return raw;
    }());
    ASSERT_TRUE(callbacks && option);
    nghttp2_option_set_no_auto_window_update(option.get(), 1);
    nghttp2_session* raw = nullptr;
    ASSERT_EQ(nghttp2_session_server_new2(&raw, callbacks.get(), nullptr, option.get()), 0);
    tw::Nghttp2SessionPtr session(raw);
    callbacks.reset();
    option.reset();

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    ASSERT_EQ(nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings, 1), 0);
    const std::uint8_t* frame = nullptr;
    const auto length = nghttp2_session_mem_send(session.get(), &frame);
    // One SETTINGS frame: a 9-byte header of type 4, then one 6-byte entry.
    ASSERT_EQ(length, 15);
    EXPECT_EQ(frame[3], NGHTTP2_SETTINGS);
}

}  // namespace
