/*
 * Decodes one audio stream with FFmpeg and hands it out as interleaved frames in the output's
 * rate, channel count and sample format. The opening function picks the stream, opens its codec
 * and gives both to the decoder object. Each next() asks the codec for a frame and feeds it
 * packets while it wants more; the frame then goes through the resampler into one shared buffer,
 * which the returned span points into. At the end of the file the codec is drained first, then the
 * resampler, and after that the span is empty.
 */
#include "sound/decoder/ffmpeg_decoder.hpp"

#include "sound/decoder/ffmpeg_error.hpp"
#include "sound/decoder/local_input.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <vector>

namespace mivora::sound {
namespace {

// FFmpeg's free functions take the address of a pointer and null it; the by-value parameter gives
// them a local copy to clear.
struct CodecClose {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ResamplerFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// Only packed formats are chosen, so the resampler writes interleaved samples to a single plane
// and one output pointer is enough.
AVSampleFormat to_ffmpeg(SampleFormat format) {
    switch (format) {
    case SampleFormat::S16:
        return AV_SAMPLE_FMT_S16;
    case SampleFormat::S32:
        return AV_SAMPLE_FMT_S32;
    case SampleFormat::Float:
        return AV_SAMPLE_FMT_FLT;
    }
    // Reached only by a value outside the enumeration.
    return AV_SAMPLE_FMT_S16;
}

class FfmpegDecoder final : public Decoder {
public:
    FfmpegDecoder(FormatContext input, std::unique_ptr<AVCodecContext, CodecClose> codec,
                  int stream, const OutputFormat& output)
        : input_(std::move(input)), codec_(std::move(codec)), stream_(stream),
          packet_(av_packet_alloc()), frame_(av_frame_alloc()), output_(output),
          output_format_(to_ffmpeg(output.format)),
          frame_bytes_(static_cast<std::size_t>(av_get_bytes_per_sample(output_format_)) *
                       output.channels) {
        av_channel_layout_default(&output_layout_, static_cast<int>(output.channels));
    }
    ~FfmpegDecoder() override { av_channel_layout_uninit(&output_layout_); }

    // The constructor cannot report a failed allocation, so this must be checked before the first
    // next().
    bool allocated() const { return packet_ && frame_; }

    std::expected<std::span<const std::byte>, std::string> next() override {
        for (;;) {
            const int received = avcodec_receive_frame(codec_.get(), frame_.get());
            if (received == 0) {
                auto converted = convert(frame_.get());
                // The samples are already in `buffer_`, so the span in `converted` outlives the
                // frame's data.
                av_frame_unref(frame_.get());
                if (!converted) return std::unexpected(converted.error());
                // An empty span would tell the caller that the file has ended, so a frame that
                // yields no output yet (the resampler may hold it back) leads on to the next one.
                if (!converted->empty()) return converted;
                continue;
            }
            // The codec has given its last frame; further calls come here again and get an empty
            // span once the resampler is flushed.
            if (received == AVERROR_EOF) return flush_resampler();
            if (received != AVERROR(EAGAIN)) {
                // A damaged stretch: skip it, as players do, but keep the cause for the end.
                last_decode_error_ = received;
                if (++decode_errors_ > max_decode_errors)
                    return std::unexpected("decode: " + ffmpeg_error(received));
                continue;
            }
            if (auto fed = feed(); !fed) return std::unexpected(fed.error());
        }
    }

private:
    // Counts failures from sending and receiving together over the whole file, with no reset after
    // a good frame: 64 are skipped and the 65th ends decoding.
    static constexpr int max_decode_errors = 64;

    // Hands the decoder its next packet, or the end of the stream.
    std::expected<void, std::string> feed() {
        // The codec was already told that no input follows; if it still asks for some, looping
        // would never end.
        if (input_done_) return std::unexpected(std::string("decode: decoder stalled"));
        for (;;) {
            const int read = av_read_frame(input_.get(), packet_.get());
            if (read == AVERROR_EOF) {
                input_done_ = true;
                // A null packet puts the codec in draining mode, so that it gives out the frames
                // it has delayed.
                avcodec_send_packet(codec_.get(), nullptr);
                return {};
            }
            if (read < 0) return std::unexpected("read error: " + ffmpeg_error(read));
            const bool ours = packet_->stream_index == stream_;
            const int sent = ours ? avcodec_send_packet(codec_.get(), packet_.get()) : 0;
            // The packet is reused for every read, so its data is released whether or not it was
            // ours; the codec keeps its own reference to what it accepted.
            av_packet_unref(packet_.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                last_decode_error_ = sent;
                if (++decode_errors_ > max_decode_errors)
                    return std::unexpected("decode: " + ffmpeg_error(sent));
            }
            // One packet of our stream is enough to try for a frame again; packets of other
            // streams keep the loop reading.
            if (ours) return {};
        }
    }

    // Sets up the resampler for this frame's rate, layout and format, again if they change.
    std::expected<void, std::string> prepare_resampler(const AVFrame* frame) {
        const bool same = resampler_ && frame->sample_rate == in_rate_ &&
                          frame->format == in_format_ &&
                          av_channel_layout_compare(&frame->ch_layout, &in_layout_) == 0;
        if (same) return {};
        // What the old resampler still holds goes out before the new one takes over.
        if (resampler_)
            if (auto rest = run_resampler(nullptr); !rest) return std::unexpected(rest.error());
        SwrContext* raw = nullptr;
        av_channel_layout_uninit(&in_layout_);
        if (av_channel_layout_copy(&in_layout_, &frame->ch_layout) < 0)
            return std::unexpected(std::string("out of memory"));
        if (in_layout_.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in_layout_, in_layout_.nb_channels);
        int ok = swr_alloc_set_opts2(
            &raw, &output_layout_, output_format_, static_cast<int>(output_.rate), &in_layout_,
            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        // Owned before the result is checked, so a context that fails to initialise is still
        // freed.
        resampler_.reset(raw);
        if (ok >= 0) ok = swr_init(raw);
        if (ok < 0) return std::unexpected("convert: " + ffmpeg_error(ok));
        in_rate_ = frame->sample_rate;
        in_format_ = frame->format;
        return {};
    }

    // Converts into `buffer_`; `input` null drains what the resampler still holds.
    std::expected<int, std::string> run_resampler(const AVFrame* input) {
        const int in_count = input ? input->nb_samples : 0;
        // An upper bound that includes samples held from earlier calls, so the output never has to
        // be cut short for lack of room.
        const int room = swr_get_out_samples(resampler_.get(), in_count);
        if (room < 0) return std::unexpected("convert: " + ffmpeg_error(room));
        // Appends rather than overwrites: when the input format changes, the old resampler's
        // remainder and the new frame's samples share one span.
        const std::size_t start = buffer_.size();
        buffer_.resize(start + static_cast<std::size_t>(room) * frame_bytes_);
        auto* out = reinterpret_cast<std::uint8_t*>(buffer_.data() + start);
        const int made = swr_convert(
            resampler_.get(), &out, room,
            input ? const_cast<const std::uint8_t**>(input->extended_data) : nullptr, in_count);
        if (made < 0) {
            buffer_.resize(start);
            return std::unexpected("convert: " + ffmpeg_error(made));
        }
        // Trims to what was really made. With 4-byte frames, room for 1100 and 1024 made, the
        // buffer grows by 4400 bytes and keeps 4096.
        buffer_.resize(start + static_cast<std::size_t>(made) * frame_bytes_);
        return made;
    }

    std::expected<std::span<const std::byte>, std::string> convert(const AVFrame* frame) {
        if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
            return std::span<const std::byte>();
        // Cleared before the resampler is prepared, since that step may already put the old one's
        // remainder here. This also ends the validity of the span returned before.
        buffer_.clear();
        if (auto ready = prepare_resampler(frame); !ready) return std::unexpected(ready.error());
        decoded_any_ = true;
        if (auto made = run_resampler(frame); !made) return std::unexpected(made.error());
        return std::span<const std::byte>(buffer_);
    }

    std::expected<std::span<const std::byte>, std::string> flush_resampler() {
        // When not one frame was converted and errors were skipped, the cause is reported instead
        // of passing the file off as an empty sound.
        if (!decoded_any_ && decode_errors_ > 0)
            return std::unexpected("decode: " + ffmpeg_error(last_decode_error_));
        buffer_.clear();
        // Without a resampler no frame ever came through; once flushed, the empty span marks the
        // end for good.
        if (!resampler_ || flushed_) return std::span<const std::byte>();
        flushed_ = true;
        if (auto made = run_resampler(nullptr); !made) return std::unexpected(made.error());
        return std::span<const std::byte>(buffer_);
    }

    FormatContext input_;
    std::unique_ptr<AVCodecContext, CodecClose> codec_;
    int stream_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<SwrContext, ResamplerFree> resampler_;
    OutputFormat output_;
    // Must stay declared before `frame_bytes_`, whose initialiser reads it: members are
    // initialised in declaration order.
    AVSampleFormat output_format_;
    std::size_t frame_bytes_;
    AVChannelLayout output_layout_{};
    AVChannelLayout in_layout_{};
    int in_rate_ = 0;
    int in_format_ = -1;
    std::vector<std::byte> buffer_;
    bool input_done_ = false;
    bool flushed_ = false;
    bool decoded_any_ = false;
    int decode_errors_ = 0;
    int last_decode_error_ = 0;
};

} // namespace

std::expected<std::unique_ptr<Decoder>, std::string>
open_ffmpeg_decoder(int fd, const std::string& name, const OutputFormat& output) {
    auto fail = [&](const std::string& cause) { return std::unexpected(name + ": " + cause); };
    auto input = open_local_input(fd);
    if (!input) return fail(input.error());

    // The first audio stream. Its rate and channels may still be unknown before decoding (MP3,
    // FLAC), so it is not left to av_find_best_stream, which skips such streams.
    int stream = -1;
    for (unsigned i = 0; i < (*input)->nb_streams && stream < 0; ++i)
        if ((*input)->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            stream = static_cast<int>(i);
    if (stream < 0) return fail("no audio stream");
    // Still owned by the input; the codec context gets its own copy below.
    const AVCodecParameters* params = (*input)->streams[stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(params->codec_id);
    if (!codec)
        return fail(std::string("unsupported codec: ") + avcodec_get_name(params->codec_id));

    std::unique_ptr<AVCodecContext, CodecClose> context(avcodec_alloc_context3(codec));
    if (!context) return fail("out of memory");
    int ok = avcodec_parameters_to_context(context.get(), params);
    if (ok >= 0) ok = avcodec_open2(context.get(), codec, nullptr);
    if (ok < 0)
        return fail(std::string("cannot open codec ") + codec->name + ": " + ffmpeg_error(ok));

    // Other streams (cover art, video) are dropped by the demuxer, not read and thrown away.
    for (unsigned i = 0; i < (*input)->nb_streams; ++i)
        if (static_cast<int>(i) != stream) (*input)->streams[i]->discard = AVDISCARD_ALL;

    auto decoder =
        std::make_unique<FfmpegDecoder>(std::move(*input), std::move(context), stream, output);
    // On failure the decoder's destructor releases the input and codec it has taken over.
    if (!decoder->allocated()) return fail("out of memory");
    return decoder;
}

} // namespace mivora::sound
