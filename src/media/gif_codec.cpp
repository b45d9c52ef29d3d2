// GIF through giflib's record API, one frame at a time: the whole-file read
// would hold every frame's raster of an untrusted file at once.

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "media/image_codecs.hpp"

namespace tw {
namespace {

// Decodes GIF data held in memory, turning each image into a full RGBA canvas that goes to the
// caller's sink. giflib pulls its input through a read callback over a cursor on the byte span, so
// that cursor must outlive the giflib handle. Decoding checks the canvas size, reports an image
// count taken from a separate scan of the block structure, then walks the records in file order.
// One canvas persists across frames: an image is painted over what earlier ones left, handed out,
// and then disposed of as its control block asks. Probing only opens the file and reads the screen
// size.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

// Copies at most what is left, so pos never passes size and the subtraction cannot wrap. A
// negative length counts as 0. At the end of the data the count returned is short, which giflib
// takes as a failed read.
int read_bytes(GifFileType* gif, GifByteType* out, int length) {
    auto* r = static_cast<Reader*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), r->size - r->pos);
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

struct CloseGif {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifHandle = std::unique_ptr<GifFileType, CloseGif>;

// GifErrorString returns null for codes it does not know, hence the fallback text.
Error gif_error(int code) {
    const char* text = GifErrorString(code);
    return Error(text != nullptr ? text : "GIF decoding failed");
}

Result<GifHandle> open_gif(Reader& reader) {
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, read_bytes, &error);
    if (gif == nullptr) return fail(gif_error(error));
    return GifHandle(gif);
}

// Reads the current image's rows (in the interlaced order when it is
// interlaced) and paints the opaque ones onto the canvas, clipped to it.
Result<void> paint_image(GifFileType* gif, Pixels<std::uint8_t>& canvas, int transparent) {
    const GifImageDesc& desc = gif->Image;
    // An image's own colour table takes precedence over the file's global one.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return fail("GIF image without a colour table");
    if (desc.Width <= 0 || desc.Height <= 0) return fail("GIF image of no size");
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Interlaced rows arrive in four passes. For a height of 10 they are 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9.
    static constexpr int kPassStart[] = {0, 4, 2, 1};
    static constexpr int kPassStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = desc.Interlace ? kPassStart[pass] : 0;
        const int step = desc.Interlace ? kPassStep[pass] : 1;
        for (int row = start; row < desc.Height; row += step) {
            // The row is read before the clipping test because the compressed data is sequential:
            // skipping the read would shift all later rows.
            if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return fail(gif_error(gif->Error));
            const std::int64_t y = std::int64_t{desc.Top} + row;
            if (y < 0 || y >= canvas.height) continue;
            for (int col = 0; col < desc.Width; ++col) {
                const std::int64_t x = std::int64_t{desc.Left} + col;
                if (x < 0 || x >= canvas.width) continue;
                const int index = line[static_cast<std::size_t>(col)];
                // With no transparent colour set the value is -1, which no pixel index equals.
                if (index == transparent) continue;
                std::uint8_t* px = canvas.samples.data() + (static_cast<std::size_t>(y) * canvas.width + x) * 4;
                // An index past the end of the colour table paints opaque black instead of reading
                // outside the table.
                if (index >= map->ColorCount) {
                    px[0] = px[1] = px[2] = 0;
                } else {
                    px[0] = map->Colors[index].Red;
                    px[1] = map->Colors[index].Green;
                    px[2] = map->Colors[index].Blue;
                }
                px[3] = 255;
            }
        }
    }
    return {};
}

// Zeroes the image's rectangle, alpha included. Clamping both edges keeps it on the canvas: with a
// canvas width of 100, Left 90 and Width 20 give columns 90 to 99, or 40 bytes a row. A rectangle
// wholly outside gives an empty range.
void clear_rect(Pixels<std::uint8_t>& canvas, const GifImageDesc& desc) {
    const std::int64_t x0 = std::clamp<std::int64_t>(desc.Left, 0, canvas.width);
    const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{desc.Left} + desc.Width, 0, canvas.width);
    const std::int64_t y0 = std::clamp<std::int64_t>(desc.Top, 0, canvas.height);
    const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{desc.Top} + desc.Height, 0, canvas.height);
    for (std::int64_t y = y0; y < y1; ++y)
        std::memset(canvas.samples.data() + (static_cast<std::size_t>(y) * canvas.width + x0) * 4, 0,
                    static_cast<std::size_t>(x1 - x0) * 4);
}

// The images a GIF holds, counted from its block structure alone: nothing
// is decompressed. The count ends where the structure ends or breaks off;
// the decoder reports a broken file itself.
std::uint64_t count_images(ImageBytes bytes) {
    // The header takes 6 bytes and the screen descriptor 7; byte 10 holds the global colour
    // table's flags.
    std::size_t at = 13;
    if (bytes.size() < at) return 0;
    const auto colour_table = [](std::uint8_t flags) -> std::size_t {
        // The low three bits give the table's size: 0 means 2 colours or 6 bytes, 7 means 256
        // colours or 768 bytes.
        return (flags & 0x80) != 0 ? 3u << ((flags & 7) + 1) : 0;
    };
    at += colour_table(bytes[10]);
    // Skips a run of sub-blocks; false when it runs past the end.
    const auto skip_blocks = [&]() {
        while (at < bytes.size()) {
            const std::size_t length = bytes[at++];
            if (length == 0) return true;
            at += length;
        }
        return false;
    };
    std::uint64_t images = 0;
    while (at < bytes.size()) {
        const std::uint8_t introducer = bytes[at++];
        if (introducer == 0x21) {
            ++at;  // the label
            if (!skip_blocks()) break;
        } else if (introducer == 0x2C) {
            // Needs the 9 descriptor bytes, whose last holds the local table's flags, and the code
            // size byte.
            if (bytes.size() - at < 10) break;
            at += 9 + colour_table(bytes[at + 8]);
            // Counted before its data is skipped, so an image cut off in its data still counts.
            ++images;
            ++at;  // the code size
            if (!skip_blocks()) break;
        } else {
            break;
        }
    }
    return images;
}

}  // namespace

Result<Size> probe_gif(ImageBytes bytes) {
    Reader reader{bytes.data(), bytes.size(), 0};
    auto gif = open_gif(reader);
    if (!gif) return fail(gif.error());
    return Size{static_cast<std::uint32_t>((*gif)->SWidth), static_cast<std::uint32_t>((*gif)->SHeight)};
}

Result<void> decode_gif_frames(ImageBytes bytes, const FrameCount& count, const FrameSink& sink) {
    Reader reader{bytes.data(), bytes.size(), 0};
    auto opened = open_gif(reader);
    if (!opened) return fail(opened.error());
    GifFileType* gif = opened->get();
    const auto width = static_cast<std::uint32_t>(gif->SWidth);
    const auto height = static_cast<std::uint32_t>(gif->SHeight);
    // Checked before the canvas is allocated, since the file's header alone sets its size.
    if (auto ok = check_decode_limits(width, height, 4); !ok) return fail(ok.error());
    if (auto ok = count(count_images(bytes)); !ok) return ok;
    // Starts transparent, and "restore to background" clears to transparent.
    Pixels<std::uint8_t> canvas{width, height, 4, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::vector<std::uint8_t> previous;
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    while (true) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return fail(gif_error(gif->Error));
        // Success needs the terminator record. A file that breaks off earlier fails, though the
        // sink may already have received frames.
        if (record == TERMINATE_RECORD_TYPE) return {};
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return fail(gif_error(gif->Error));
            // The block's first byte is its length, so this makes sure the four control bytes are
            // there.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4)
                DGifExtensionToGCB(block[0], block + 1, &control);
            // The remaining sub-blocks must be consumed, or the next record read would start
            // inside this extension.
            while (block != nullptr)
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return fail(gif_error(gif->Error));
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gif_error(gif->Error));
        // Every row of a frame is decoded, also where the canvas clips it; a
        // frame larger than the canvas would escape the limits checked on
        // the canvas's size.
        const auto frame_area = static_cast<std::uint64_t>(std::max(gif->Image.Width, 0)) *
                                static_cast<std::uint64_t>(std::max(gif->Image.Height, 0));
        if (frame_area > std::uint64_t{width} * height) return fail(kDecodeLimitMessage);
        if (control.DisposalMode == DISPOSE_PREVIOUS) {
            // "Restore to previous" needs a second canvas, which must fit too.
            if (auto ok = check_decode_limits(width, height, 4, 2); !ok) return fail(ok.error());
            // Saved before painting, so it holds the canvas as it was without this frame.
            previous = canvas.samples;
        }
        if (auto ok = paint_image(gif, canvas, control.TransparentColor); !ok) return ok;
        // GIF delays are in hundredths of a second; 7 becomes 70 milliseconds.
        const auto delay = static_cast<std::uint32_t>(std::max(control.DelayTime, 0)) * 10;
        // The sink sees the live canvas, which disposal and later frames change, so it must use or
        // copy the pixels before returning.
        if (auto ok = sink({canvas.samples.data(), width, height, delay, 1}); !ok) return ok;
        if (control.DisposalMode == DISPOSE_BACKGROUND) clear_rect(canvas, gif->Image);
        // Swapping restores the saved pixels without a copy; the buffer left in previous is
        // overwritten at the next save.
        if (control.DisposalMode == DISPOSE_PREVIOUS) canvas.samples.swap(previous);
        // A control block applies to one image only, so the next starts from the defaults.
        control = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    }
}

}  // namespace tw
