// WebP decoding through libwebp: still pictures with the plain decoder into
// memory we size, animations through the demuxing animation decoder, which
// composes each frame onto the canvas.

#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <string>
#include <vector>

#include "media/image_codecs.hpp"

namespace tw {
namespace {

const char* status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK: return "OK";
        case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoding ran out of memory";
        case VP8_STATUS_INVALID_PARAM: return "WebP decoding got an invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "WebP bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP feature not supported";
        case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
        case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data is truncated";
    }
    return "WebP decoding failed";
}

Result<WebPBitstreamFeatures> features_of(ImageBytes bytes) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return fail(status_text(status));
    return features;
}

struct DeleteDemux {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct DeleteAnimDecoder {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

int orientation_of(ImageBytes bytes) {
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, DeleteDemux> demux(WebPDemux(&data));
    if (!demux) return 1;
    WebPChunkIterator chunk;
    int orientation = 1;
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk) != 0)
        orientation = exif_orientation(chunk.chunk.bytes, chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    return orientation;
}

}  // namespace

Result<Size> probe_webp(ImageBytes bytes) {
    auto features = features_of(bytes);
    if (!features) return fail(features.error());
    return Size{static_cast<std::uint32_t>(features->width), static_cast<std::uint32_t>(features->height)};
}

Result<bool> webp_is_animated(ImageBytes bytes) {
    auto features = features_of(bytes);
    if (!features) return fail(features.error());
    return features->has_animation != 0;
}

Result<Still> decode_webp(ImageBytes bytes) {
    WebPDecoderConfig config;
    if (WebPInitDecoderConfig(&config) == 0) return fail("WebP decoder version mismatch");
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
    if (status != VP8_STATUS_OK) return fail(status_text(status));
    const std::uint32_t channels = config.input.has_alpha != 0 ? 4 : 3;
    const auto width = static_cast<std::uint32_t>(config.input.width);
    const auto height = static_cast<std::uint32_t>(config.input.height);
    if (auto ok = check_decode_limits(width, height, channels); !ok) return fail(ok.error());
    const int orientation = orientation_of(bytes);
    Pixels<std::uint8_t> pixels{width, height, channels, {}};
    pixels.samples.resize(std::size_t{width} * height * channels);
    config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.samples.data();
    config.output.u.RGBA.stride = static_cast<int>(width * channels);
    config.output.u.RGBA.size = pixels.samples.size();
    const VP8StatusCode decoded = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (decoded != VP8_STATUS_OK) return fail(status_text(decoded));
    return Still{Raster(std::move(pixels)), orientation, {}};
}

Result<void> decode_webp_frames(ImageBytes bytes, const FrameCount& count, const FrameSink& sink) {
    const WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    if (WebPAnimDecoderOptionsInit(&options) == 0) return fail("WebP decoder version mismatch");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    auto features = features_of(bytes);
    if (!features) return fail(features.error());
    // The animation decoder keeps the canvas and the previous one.
    if (auto ok = check_decode_limits(static_cast<std::uint32_t>(features->width),
                                      static_cast<std::uint32_t>(features->height), 4, 2);
        !ok)
        return fail(ok.error());
    {
        // The frames are counted from the file's chunks, before the decoder
        // allocates its canvases.
        std::unique_ptr<WebPDemuxer, DeleteDemux> demux(WebPDemux(&data));
        if (!demux) return fail("Could not open the animated WebP");
        if (auto ok = count(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT)); !ok) return ok;
    }
    std::unique_ptr<WebPAnimDecoder, DeleteAnimDecoder> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) return fail("Could not open the animated WebP");
    WebPAnimInfo info;
    if (WebPAnimDecoderGetInfo(decoder.get(), &info) == 0) return fail("Could not read the animated WebP");
    std::uint32_t previous = 0;
    while (WebPAnimDecoderHasMoreFrames(decoder.get()) != 0) {
        std::uint8_t* rgba = nullptr;
        int timestamp = 0;
        if (WebPAnimDecoderGetNext(decoder.get(), &rgba, &timestamp) == 0)
            return fail("Could not decode a frame of the animated WebP");
        // The decoder reports when each frame ends; its delay is the step,
        // taken modulo 2^32 because the decoder's own sum may wrap.
        const auto end = static_cast<std::uint32_t>(timestamp);
        const std::uint32_t delay = end - previous;
        previous = end;
        if (auto ok = sink({rgba, info.canvas_width, info.canvas_height, delay, 1}); !ok) return ok;
    }
    return {};
}

}  // namespace tw
