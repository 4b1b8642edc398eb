# Video encoding: the encoder interface, the choice between NVENC and VAAPI
# with the bit-rate ladder and the capability probes, and (under
# encode/linux/) both encoders on FFmpeg.
strevalix_add_module(encode
    SOURCES encode/codec.hpp encode/codec.cpp
            encode/encoder.hpp
            encode/video_request.hpp
            encode/encoder_choice.hpp encode/encoder_choice.cpp
            encode/bitrate_ladder.hpp encode/bitrate_ladder.cpp
            encode/open_video.hpp encode/open_video.cpp
            encode/capability_probes.hpp encode/capability_probes.cpp
            encode/linux/ffmpeg_util.hpp encode/linux/ffmpeg_util.cpp
            encode/linux/stand_in.hpp encode/linux/stand_in.cpp
            encode/linux/codec_open.hpp encode/linux/codec_open.cpp
            encode/linux/pixel_formats.hpp encode/linux/pixel_formats.cpp
            encode/linux/nvenc_encoder.hpp encode/linux/nvenc_encoder.cpp
            encode/linux/nvenc_cuda.cpp
            encode/linux/vaapi_encoder.hpp encode/linux/vaapi_encoder.cpp
            encode/linux/vaapi_dmabuf.cpp
    DEPS base capture zerocopy
    PRIVATE_LIBS PkgConfig::FFMPEG)
