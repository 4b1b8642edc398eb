// The dmabuf path of the VAAPI encoder: each frame is wrapped as a DRM
// PRIME frame and pushed through "buffer" → "hwmap" → "scale_vaapi" →
// "buffersink", which imports it into a VAAPI surface and converts it to
// NV12 on the GPU.
#include <sys/mman.h>

#include <fmt/format.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_drm.h>
#include <libavutil/mem.h>
}

#include "encode/linux/codec_open.hpp"
#include "encode/linux/pixel_formats.hpp"
#include "encode/linux/vaapi_encoder.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host {

using strevalix::log::kv;

namespace {

constexpr const char* kVaapiDmabufTarget = "strevalix_host::encode::vaapi";

// Builds the filter graph on the DRM frames context; fills in/out.
Result<ffmpeg::GraphPtr> build_graph(const ffmpeg::BufferPtr& vaapi_device,
                                     const ffmpeg::BufferPtr& drm_frames, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps,
                                     AVFilterContext** in_out, AVFilterContext** out_out) {
    // The graph owns every filter context allocated in it. The two handed back are borrowed and
    // valid only while the graph lives.
    ffmpeg::GraphPtr graph(avfilter_graph_alloc());
    if (!graph) return err("avfilter_graph_alloc failed");
    const AVFilter* buffer = avfilter_get_by_name("buffer");
    const AVFilter* hwmap = avfilter_get_by_name("hwmap");
    const AVFilter* scale = avfilter_get_by_name("scale_vaapi");
    const AVFilter* sink = avfilter_get_by_name("buffersink");
    // The lookup returns null for a filter that is not built in, so each allocation is guarded and
    // the check below covers both kinds of failure.
    AVFilterContext* in = buffer ? avfilter_graph_alloc_filter(graph.get(), buffer, "in") : nullptr;
    AVFilterContext* map = hwmap ? avfilter_graph_alloc_filter(graph.get(), hwmap, "map") : nullptr;
    AVFilterContext* csc = scale ? avfilter_graph_alloc_filter(graph.get(), scale, "csc") : nullptr;
    AVFilterContext* out = sink ? avfilter_graph_alloc_filter(graph.get(), sink, "out") : nullptr;
    if (!in || !map || !csc || !out) {
        return err("a VAAPI filter (buffer/hwmap/scale_vaapi/buffersink) is missing");
    }
    // Both hardware filters need the VAAPI device before they are initialised. Each gets its own
    // reference, which is released with the filter.
    map->hw_device_ctx = av_buffer_ref(vaapi_device.get());
    csc->hw_device_ctx = av_buffer_ref(vaapi_device.get());

    AVBufferSrcParameters* par = av_buffersrc_parameters_alloc();
    if (par == nullptr) return err("av_buffersrc_parameters_set failed (Cannot allocate memory)");
    par->format = AV_PIX_FMT_DRM_PRIME;
    par->time_base = AVRational{1, static_cast<int>(fps)};
    par->width = static_cast<int>(width);
    par->height = static_cast<int>(height);
    // Only lent: av_buffersrc_parameters_set takes its own reference, so freeing the struct
    // afterwards is enough.
    par->hw_frames_ctx = drm_frames.get();
    const int set = av_buffersrc_parameters_set(in, par);
    av_free(par);
    if (set < 0) return errf("av_buffersrc_parameters_set failed ({})", ffmpeg::error_text(set));

    // The source is initialised without an argument string because its format, size and time base
    // were set through the parameters above, which therefore have to come first.
    if (int rc = avfilter_init_str(in, nullptr); rc < 0) {
        return errf("init buffer failed ({})", ffmpeg::error_text(rc));
    }
    // The captured image is only read, so the mapping asks for no write access.
    if (int rc = avfilter_init_str(map, "mode=read"); rc < 0) {
        return errf("init hwmap failed ({})", ffmpeg::error_text(rc));
    }
    if (int rc = avfilter_init_str(csc, "format=nv12"); rc < 0) {
        return errf("init scale_vaapi failed ({})", ffmpeg::error_text(rc));
    }
    if (int rc = avfilter_init_str(out, nullptr); rc < 0) {
        return errf("init buffersink failed ({})", ffmpeg::error_text(rc));
    }
    if (avfilter_link(in, 0, map, 0) < 0 || avfilter_link(map, 0, csc, 0) < 0 ||
        avfilter_link(csc, 0, out, 0) < 0) {
        return err("avfilter_link failed");
    }
    // This negotiates formats along the chain and sets up the sink's VAAPI frames context, which
    // build_dmabuf_inner reads next.
    if (int rc = avfilter_graph_config(graph.get(), nullptr); rc < 0) {
        return errf("avfilter_graph_config failed ({})", ffmpeg::error_text(rc));
    }
    *in_out = in;
    *out_out = out;
    return graph;
}

// The descriptor of one single-plane dmabuf; the fd stays the frame's.
AVDRMFrameDescriptor* new_descriptor(const capture::DmabufDescriptor& d) {
    // Zeroed, so the unused objects, layers and planes are empty.
    auto* desc = static_cast<AVDRMFrameDescriptor*>(av_mallocz(sizeof(AVDRMFrameDescriptor)));
    if (desc == nullptr) return nullptr;
    desc->nb_objects = 1;
    // The fd is borrowed, so freeing the descriptor does not close it.
    desc->objects[0].fd = d.fd.get();
    desc->objects[0].size = 0;
    desc->objects[0].format_modifier = d.modifier;
    desc->nb_layers = 1;
    desc->layers[0].format = d.fourcc;
    desc->layers[0].nb_planes = 1;
    desc->layers[0].planes[0].object_index = 0;
    desc->layers[0].planes[0].offset = d.offset;
    desc->layers[0].planes[0].pitch = d.stride;
    return desc;
}

// Stand-in only: reads the plane the descriptor names on the CPU and
// converts it to NV12, as the GPU graph would.
Result<void> read_descriptor(const AVDRMFrameDescriptor& desc, SwsContext* sws, AVFrame* nv12,
                             int height) {
    const auto& plane = desc.layers[0].planes[0];
    // The mapping starts at the beginning of the dmabuf, so the plane's offset counts towards the
    // length. A pitch of 7680, 1080 rows and an offset of 4096 give 8,298,496 bytes.
    const std::size_t length =
        static_cast<std::size_t>(plane.offset) + static_cast<std::size_t>(plane.pitch) * height;
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, desc.objects[0].fd, 0);
    if (map == MAP_FAILED) return err("av_buffersink_get_frame failed (cannot map the dmabuf)");
    const std::uint8_t* planes[1] = {static_cast<const std::uint8_t*>(map) + plane.offset};
    const int strides[1] = {static_cast<int>(plane.pitch)};
    // The encoder may still hold the previous picture, so the frame is made writable first. A
    // failure there becomes -1 instead of an early return, so that the unmapping below runs on
    // every path.
    const int rc = av_frame_make_writable(nv12) < 0
                       ? -1
                       : sws_scale(sws, planes, strides, 0, height, nv12->data, nv12->linesize);
    ::munmap(map, length);
    if (rc < 0) return err("av_buffersink_get_frame failed (conversion)");
    return {};
}

}  // namespace

Result<void> VaapiEncoder::build_dmabuf_inner() {
    const auto fourcc = ffmpeg::drm_fourcc(source_);
    if (!fourcc) {
        return errf("no DRM fourcc for {} (VAAPI zero-copy)", capture::pixel_format_name(source_));
    }
    // Everything is gathered in a local object, so an early return releases it and leaves inner_
    // as it was.
    DmabufInner inner;
    inner.fourcc = *fourcc;
    const auto s = vaapi_settings(codec_, width_, height_, fps_, bitrate_);
    const auto stand_in = ffmpeg::consult_seam(s);
    inner.stand_in = stand_in.has_value();
    ffmpeg::BufferPtr sink_frames;
    if (!stand_in) {
        const std::string node = render_node();
        AVBufferRef* drm = nullptr;
        if (int rc = av_hwdevice_ctx_create(&drm, AV_HWDEVICE_TYPE_DRM, node.c_str(), nullptr, 0);
            rc < 0) {
            return errf("av_hwdevice_ctx_create(DRM {:?}): {}", node, ffmpeg::error_text(rc));
        }
        // The owner takes over at once; the raw pointer stays usable below as long as
        // inner.drm_device lives.
        inner.drm_device.reset(drm);
        AVBufferRef* vaapi = nullptr;
        // Deriving from the DRM device keeps both contexts on the same GPU, which lets hwmap map
        // DRM frames into VAAPI surfaces.
        if (int rc = av_hwdevice_ctx_create_derived(&vaapi, AV_HWDEVICE_TYPE_VAAPI, drm, 0);
            rc < 0) {
            return errf("derive VAAPI from DRM: {}", ffmpeg::error_text(rc));
        }
        inner.vaapi_device.reset(vaapi);
        inner.drm_frames.reset(av_hwframe_ctx_alloc(drm));
        if (!inner.drm_frames) return err("av_hwframe_ctx_alloc(DRM) failed");
        auto* fc = reinterpret_cast<AVHWFramesContext*>(inner.drm_frames->data);
        fc->format = AV_PIX_FMT_DRM_PRIME;
        fc->sw_format = AV_PIX_FMT_BGR0;
        fc->width = static_cast<int>(width_);
        fc->height = static_cast<int>(height_);
        if (av_hwframe_ctx_init(inner.drm_frames.get()) < 0) {
            return err("av_hwframe_ctx_init(DRM) failed");
        }
        auto graph = build_graph(inner.vaapi_device, inner.drm_frames, width_, height_, fps_,
                                 &inner.in, &inner.out);
        if (!graph) return err(std::move(graph.error()));
        inner.graph = std::move(*graph);
        // The sink only lends this pointer, so a separate reference is taken for the encoder.
        // Using the sink's own context lets the encoder accept the graph's surfaces directly.
        AVBufferRef* frames = av_buffersink_get_hw_frames_ctx(inner.out);
        if (frames == nullptr) return err("filter sink has no VAAPI frames context");
        sink_frames.reset(av_buffer_ref(frames));
    } else {
        // The dereference holds because drm_fourcc yields only the four codes that
        // fourcc_pixel_format knows.
        const auto from = ffmpeg::fourcc_pixel_format(inner.fourcc);
        inner.sws = ffmpeg::rgb_to_yuv_converter(static_cast<int>(width_),
                                                 static_cast<int>(height_), *from, AV_PIX_FMT_NV12);
        inner.host.reset(av_frame_alloc());
        if (!inner.sws || !inner.host) return err("av_frame_alloc(nv12) failed");
        inner.host->format = AV_PIX_FMT_NV12;
        inner.host->width = static_cast<int>(width_);
        inner.host->height = static_cast<int>(height_);
        if (av_frame_get_buffer(inner.host.get(), 0) < 0) return err("av_frame_alloc(nv12) failed");
    }
    auto ctx = open_vaapi_encoder(codec_, s, stand_in, inner.vaapi_device, sink_frames);
    if (!ctx) return err(std::move(ctx.error()));
    inner.ctx = std::move(*ctx);
    // The borrowed in and out pointers survive the move, because the filter contexts belong to the
    // heap-allocated graph and do not change address.
    inner_ = std::move(inner);
    SX_INFO(kVaapiDmabufTarget,
            fmt::format("VAAPI encode active ({}x{}@{}, zero-copy dmabuf → GPU NV12)", width_,
                        height_, fps_),
            kv("encoder", s.encoder));
    return {};
}

Result<void> VaapiEncoder::submit_dmabuf(const capture::CapturedFrame& frame, std::uint64_t index,
                                         bool key) {
    if (auto built = ensure_inner(true); !built) return built;
    auto* inner = std::get_if<DmabufInner>(&inner_);
    // A null result means the encoder's state is of another kind than the dmabuf one, so this
    // frame cannot be taken.
    if (inner == nullptr) return err("VAAPI encoder built for CPU got a dmabuf frame");
    const auto& d = *frame.dmabuf();
    // The encoder was set up for a single fourcc; another one would have its channels read in the
    // wrong order.
    if (d.fourcc != inner->fourcc) {
        return errf("dmabuf fourcc {:#x} != encoder {:#x}", d.fourcc, inner->fourcc);
    }
    AVDRMFrameDescriptor* desc = new_descriptor(d);
    if (desc == nullptr) return err("av_frame_alloc(drm) failed");
    // On success the buffer owns the descriptor and frees it with the last reference. On failure
    // ownership stays here, hence the explicit av_free below.
    ffmpeg::BufferPtr desc_buf(av_buffer_create(reinterpret_cast<std::uint8_t*>(desc), sizeof *desc,
                                                av_buffer_default_free, nullptr, 0));
    if (!desc_buf) {
        av_free(desc);
        return err("av_frame_alloc(drm) failed");
    }
    if (inner->stand_in) {
        if (auto read = read_descriptor(*desc, inner->sws.get(), inner->host.get(),
                                        static_cast<int>(height_));
            !read) {
            return read;
        }
        ffmpeg::stamp(inner->host.get(), index, key);
        if (int rc = avcodec_send_frame(inner->ctx.get(), inner->host.get()); rc < 0) {
            return errf("avcodec_send_frame(VAAPI) failed ({})", ffmpeg::error_text(rc));
        }
        return {};
    }
    ffmpeg::FramePtr drm(av_frame_alloc());
    if (!drm) return err("av_frame_alloc(drm) failed");
    drm->format = AV_PIX_FMT_DRM_PRIME;
    drm->width = static_cast<int>(width_);
    drm->height = static_cast<int>(height_);
    drm->hw_frames_ctx = av_buffer_ref(inner->drm_frames.get());
    // A DRM PRIME frame carries a pointer to its descriptor in data[0] instead of pixels. buf[0]
    // takes over the buffer that keeps the descriptor alive, so desc_buf must release it.
    drm->data[0] = reinterpret_cast<std::uint8_t*>(desc);
    drm->buf[0] = desc_buf.release();
    // With KEEP_REF the graph takes its own reference and leaves this frame untouched, so the
    // reset below drops only the local one.
    const int pushed =
        av_buffersrc_add_frame_flags(inner->in, drm.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
    drm.reset();
    if (pushed < 0) return errf("av_buffersrc_add_frame failed ({})", ffmpeg::error_text(pushed));
    ffmpeg::FramePtr nv12(av_frame_alloc());
    if (!nv12) return err("av_frame_alloc(nv12) failed");
    // Pulling from the sink runs the import and the conversion. One picture is expected for each
    // one pushed, so even EAGAIN counts as an error here.
    if (int rc = av_buffersink_get_frame(inner->out, nv12.get()); rc < 0) {
        return errf("av_buffersink_get_frame failed ({})", ffmpeg::error_text(rc));
    }
    // The stamp goes on the converted picture, since that is the frame the encoder sees; the
    // pushed DRM frame carries none.
    ffmpeg::stamp(nv12.get(), index, key);
    if (int rc = avcodec_send_frame(inner->ctx.get(), nv12.get()); rc < 0) {
        return errf("avcodec_send_frame(VAAPI) failed ({})", ffmpeg::error_text(rc));
    }
    return {};
}

}  // namespace strevalix_host
