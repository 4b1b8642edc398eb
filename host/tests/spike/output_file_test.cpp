// The output file: creation mode, buffering, refused links, and the
// pipeline's failure contexts around it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "encode_support.hpp"
#include "env_guard.hpp"
#include "log_capture.hpp"
#include "spike/output_file.hpp"
#include "spike/run.hpp"
#include "spike_support.hpp"
#include "support.hpp"

namespace strevalix_host {
namespace {

namespace fs = std::filesystem;
using spike::OutputFile;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) {
    return std::vector(n, v);
}

class Umask {
  public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t old_;
};

TEST(SpikeOutputFile, CreatedWithModeBeforeTheMaskAndTruncated) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        sxtest::TempDir dir;
        const auto path = dir.path() / "out.h265";
        { std::ofstream(path) << "old contents that must go"; }
        fs::remove(path);
        Umask m(mask);
        auto f = OutputFile::create(path.string(), OutputFile::Links::Refuse);
        ASSERT_TRUE(f.has_value()) << f.error().message();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
    // An existing file is truncated.
    sxtest::TempDir dir;
    const auto path = dir.path() / "out.h264";
    std::ofstream(path) << "old contents";
    {
        auto f = OutputFile::create(path.string(), OutputFile::Links::Follow);
        ASSERT_TRUE(f.has_value());
    }
    EXPECT_EQ(read_all(path), "");
}

TEST(SpikeOutputFile, BuffersUpTo8KiBAndWritesTheRestOnFlushOrDrop) {
    sxtest::TempDir dir;
    const auto path = dir.path() / "out.bin";
    {
        auto f = OutputFile::create(path.string(), OutputFile::Links::Follow);
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(f->write(bytes(5000, 'a')));
        EXPECT_EQ(sxtest::file_size(path), 0u);
        // Does not fit: the buffer goes out first, then the unit waits.
        ASSERT_TRUE(f->write(bytes(4000, 'b')));
        EXPECT_EQ(sxtest::file_size(path), 5000u);
        // Bigger than the buffer: straight through, after what is buffered.
        ASSERT_TRUE(f->write(bytes(20000, 'c')));
        EXPECT_EQ(sxtest::file_size(path), 29000u);
        ASSERT_TRUE(f->write(bytes(10, 'd')));
        ASSERT_TRUE(f->flush());
        EXPECT_EQ(sxtest::file_size(path), 29010u);
        ASSERT_TRUE(f->write(bytes(7, 'e')));
    }
    const std::string want = std::string(5000, 'a') + std::string(4000, 'b') +
                             std::string(20000, 'c') + std::string(10, 'd') + std::string(7, 'e');
    EXPECT_EQ(read_all(path), want);
}

TEST(SpikeOutputFile, PlantedLinkIsRefusedOnlyWhenAsked) {
    sxtest::TempDir dir;
    const auto target = dir.path() / "victim";
    std::ofstream(target) << "precious";
    const auto link = dir.path() / "strevalix-spike.h265";
    fs::create_symlink(target, link);

    auto refused = OutputFile::create(link.string(), OutputFile::Links::Refuse);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), std::strerror(ELOOP));
    EXPECT_EQ(read_all(target), "precious");

    {
        auto followed = OutputFile::create(link.string(), OutputFile::Links::Follow);
        ASSERT_TRUE(followed.has_value());
        ASSERT_TRUE(followed->write(bytes(3, 'x')));
    }
    EXPECT_EQ(read_all(target), "xxx");

    EXPECT_EQ(spike::output_links("/tmp/strevalix-spike.h265", "/tmp/strevalix-spike.h265"),
              OutputFile::Links::Refuse);
    EXPECT_EQ(spike::output_links("/tmp/strevalix-spike.h264", "/tmp/strevalix-spike.h265"),
              OutputFile::Links::Follow);
    EXPECT_EQ(spike::output_links(link.string(), "/tmp/strevalix-spike.h265"),
              OutputFile::Links::Follow);
}

// The real default path: a link planted there is refused before anything is
// written. Serialised across concurrent test runs by a lock next to it.
TEST(SpikeOutputFile, LinkAtTheDefaultPathIsRefused) {
    const std::string path = default_spike_out(Codec::Av1);
    const int lock = ::open((path + ".test-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path)) && !fs::is_symlink(fs::symlink_status(path))) {
        GTEST_SKIP() << path << " exists and is not a link; left alone";
    }
    fs::remove(path, ec);
    sxtest::TempDir dir;
    const auto target = dir.path() / "victim";
    std::ofstream(target) << "precious";
    fs::create_symlink(target, path);

    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture log;
    auto o = sxtest::synthetic_options(path, Codec::Av1);
    auto r = spike::run(o);
    fs::remove(path, ec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "create " + path + ": " + std::strerror(ELOOP));
    EXPECT_EQ(read_all(target), "precious");
}

// Failures the pipeline meets on a healthy machine, each under its context.
TEST(SpikeFailures, ContextsOfEncoderAndFile) {
    sxtest::TempDir dir;
    struct Case {
        const char* name;
        fs::path out;
        const char* stand_in;
        std::uint32_t size;  // width and height
        std::string error;   // the message, or its beginning when it ends in "*"
    };
    const Case cases[] = {
        // An odd size is refused before any encoder opens.
        {"size refused", dir.path() / "a.h264", "libx264", 63, "open encoder: *"},
        {"encoder missing", dir.path() / "b.h264", "no-such-encoder", 64,
         "encoder submit: no-such-encoder not built into libavcodec"},
        {"missing directory", dir.path() / "missing" / "a.h264", "libx264", 64,
         "create " + (dir.path() / "missing" / "a.h264").string() + ": " + std::strerror(ENOENT)},
        {"directory", dir.path(), "libx264", 64,
         "create " + dir.path().string() + ": " + std::strerror(EISDIR)},
        // Ten raw 16x16 pictures stay in the buffer until the end.
        {"full at the end", "/dev/full", "rawvideo", 16,
         std::string("flush output file: ") + std::strerror(ENOSPC)},
        // A raw 96x96 picture is larger than the buffer.
        {"full while draining", "/dev/full", "rawvideo", 96,
         std::string("write AU to file: ") + std::strerror(ENOSPC)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool raw = std::string_view(c.stand_in) == "rawvideo";
        sxtest::RecordingSeam seam(
            sxtest::always(c.stand_in, raw ? ffmpeg::Options{} : sxtest::x26x_options()));
        sxtest::LogCapture log;
        auto o = sxtest::synthetic_options(c.out, Codec::H264);
        o.width = o.height = c.size;
        o.seconds = 1;
        auto r = spike::run(o);
        ASSERT_FALSE(r.has_value());
        if (c.error.ends_with('*')) {
            EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 1)))
                << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.error);
        }
        EXPECT_FALSE(log.saw("spike capture→encode→file complete"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "a.h264")) << "the file comes after the encoder";
    EXPECT_FALSE(fs::exists(dir.path() / "b.h264")) << "a run that wrote nothing leaves no file";
    EXPECT_TRUE(fs::exists("/dev/full"));
}

// A run that fails before its first access unit removes the empty file it
// made, and only that: a path that is a link (the file it leads to stays,
// emptied, and so does the link) or a device is left alone. (A file that
// access units reached stays whole: see the tampered loopback.)
TEST(SpikeFailures, AnEmptyOutputGoesOnlyWhenItIsTheRunsOwnFile) {
    sxtest::TempDir dir;
    const fs::path target = dir.path() / "target.h264";
    const fs::path link = dir.path() / "link.h264";
    const fs::path existing = dir.path() / "existing.h264";
    std::ofstream(target) << "old";
    std::ofstream(existing) << "old";
    fs::create_symlink(target, link);
    struct Case {
        const char* name;
        fs::path out;
        bool stays;
    };
    const Case cases[] = {
        {"a new file", dir.path() / "new.h264", false},
        {"a file that was there", existing, false},
        {"a link", link, true},
        {"a device", "/dev/null", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::RecordingSeam seam(sxtest::always("no-such-encoder", sxtest::x26x_options()));
        sxtest::LogCapture log;
        auto o = sxtest::synthetic_options(c.out, Codec::H264);
        o.width = o.height = 64;
        o.seconds = 1;
        auto r = spike::run(o);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with("encoder submit: ")) << r.error().message();
        EXPECT_EQ(fs::exists(fs::symlink_status(c.out)), c.stays);
    }
    EXPECT_EQ(sxtest::file_size(target), 0u) << "the file behind the link, emptied";
}

// Without a session bus there is no portal: the live source ends the run
// before any encoder or file.
TEST(SpikeFailures, NoPortalEndsTheLiveSource) {
    sxtest::TempDir dir;
    vdtest::SessionVars vars;
    vars.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    sxtest::RecordingSeam seam(sxtest::always("libx264", sxtest::x26x_options()));
    sxtest::LogCapture log;
    auto o = sxtest::synthetic_options(dir.path() / "out.h264", Codec::H264);
    o.source = SpikeSource::Portal;
    auto r = spike::run(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("open portal capturer: ")) << r.error().message();
    EXPECT_EQ(sxtest::plain_lines(log.lines()).front(),
              " INFO strevalix_host::spike: spike source: xdg ScreenCast portal (live monitor)");
    EXPECT_TRUE(seam.opens.empty());
    EXPECT_FALSE(fs::exists(o.out));
}

}  // namespace
}  // namespace strevalix_host
