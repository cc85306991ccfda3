// The overlay tools never act on an overlay a server has open, whatever
// the command channel says (or does not say), and `overlay commit` puts a
// new image under its name only once its data is on the disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cmdchannel.h"
#include "platform/error.h"
#include "platform/system.h"
#include "platform/volume.h"
#include "server/storage/Block.h"
#include "server/storage/Myrbtree.h"
#include "server/target/OverlayTool.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSectors = 4096;
constexpr const char* kClient = "10.0.0.7";

// A program folder with one shared disk D: on an image file, and what the
// tool printed.
class OverlayToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("qvovl-" + std::to_string(std::random_device{}()));
        fs::create_directories(home_);
        plat::set_program_dir(home_.string() + plat::path_sep());
        image_ = (home_ / "d.img").string();
        {
            std::ofstream f(image_, std::ios::binary);
            for (uint64_t s = 0; s < kSectors; ++s)
                f << std::string(512, static_cast<char>('a' + s % 26));
        }
        std::ofstream(home_ / "qv_game.ini", std::ios::binary)
            << "[shuben]\r\na0=games;D:\\;1;0;x;\r\n[drivemap]\r\nD=" << image_ << ";;\r\n";
        folder_ = (home_ / "data").string() + plat::path_sep();
        fs::create_directories(folder_);
        plat::set_drive_map({{'D', image_}});
        cache_init(0);
        saved_wait_ = g_overlay_tool_wait_ms;
        g_overlay_tool_wait_ms = 500;
    }
    void TearDown() override {
        if (dev_) dev_close_device(dev_, 0);
        g_overlay_tool_wait_ms = saved_wait_;
        g_commit_io = {plat::file_sync, plat::file_rename_new, plat::dir_sync};
        plat::set_drive_map({});
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // The server's side: the client's overlay of LUN 0 open as a
    // connection holds it, with one sector written.
    void open_overlay() {
        dev_ = dev_attach_device(0, "D:", kSectors, true);
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(dev_open_overlay(dev_, folder_, kClient, uint32_t{0}), 1);
        const std::string data(512, 'Z');
        ASSERT_EQ(bdrv_write(dev_, 100, 1, data.data()), 0);
    }
    void close_overlay() {
        dev_close_device(dev_, 0);
        dev_ = nullptr;
    }
    std::string overlay() const { return folder_ + kClient + "0.dat"; }

    // Runs `sharetgt overlay WORDS...`: its exit code; out_ and err_ hold what it printed.
    int tool(const std::vector<std::string>& words) {
        std::FILE* o = std::tmpfile();
        std::FILE* e = std::tmpfile();
        const int rc = overlay_command(words, o, e);
        out_ = slurp(o);
        err_ = slurp(e);
        return rc;
    }
    static std::string slurp(std::FILE* f) {
        std::rewind(f);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s;
    }

    fs::path home_;
    std::string image_, folder_, out_, err_;
    block_device* dev_ = nullptr;
    int saved_wait_ = 0;
};

TEST_F(OverlayToolTest, OverlayTheServerHasOpenIsNeverTouched) {
    open_overlay();
    const std::string image = (home_ / "new.img").string();
    // No server answers on this program folder's channel, as from a shell
    // with another runtime folder: the lock alone refuses.
    EXPECT_EQ(tool({"rm", kClient}), 1);
    EXPECT_NE(err_.find("in use"), std::string::npos) << err_;
    EXPECT_TRUE(fs::exists(overlay()));
    EXPECT_EQ(tool({"commit", kClient, "0", image}), 1);
    EXPECT_NE(err_.find("in use"), std::string::npos) << err_;
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(image + ".part"));
    // The server goes on writing into the same file.
    const std::string data(512, 'Y');
    EXPECT_EQ(bdrv_write(dev_, 200, 1, data.data()), 0);

    close_overlay();
    EXPECT_EQ(tool({"commit", kClient, "0", image}), 0) << err_;
    EXPECT_EQ(tool({"rm", kClient}), 0) << err_;
    EXPECT_FALSE(fs::exists(overlay()));
}

// While the tool holds an overlay, the server's open of it fails for the
// moment (the command is retried) and leaves the file alone.
TEST_F(OverlayToolTest, ServerWaitsForAToolThatHoldsTheOverlay) {
    open_overlay();
    close_overlay();
    const uintmax_t size = fs::file_size(overlay());
    plat::file_handle h = plat::kNoFile;
    ASSERT_EQ(plat::file_open_read(overlay(), &h), 0);
    ASSERT_EQ(plat::file_lock(h, overlay()), 0);
    block_device* second = dev_attach_device(0, "D:", kSectors, true);
    EXPECT_EQ(dev_open_overlay(second, folder_, kClient, uint32_t{1}),
              kStoreInUse);  // even a renewal waits
    EXPECT_EQ(fs::file_size(overlay()), size);
    plat::file_unlock(h);
    plat::file_close(&h);
    EXPECT_EQ(dev_open_overlay(second, folder_, kClient, uint32_t{0}), 1);
    dev_close_device(second, 0);
}

// A server that is there but does not answer may have the client connected
// (with overlays it has not opened yet): that is no "not connected".
TEST_F(OverlayToolTest, ServerThatDoesNotAnswerIsNoAnswer) {
    open_overlay();
    close_overlay();
    plat::cmdchannel* ch = nullptr;
    ASSERT_EQ(plat::cmdchannel_open(plat::program_dir(), &ch), 0);  // never served: a paused server
    EXPECT_EQ(tool({"rm", kClient}), 1);
    EXPECT_NE(err_.find("did not answer"), std::string::npos) << err_;
    EXPECT_TRUE(fs::exists(overlay()));
    EXPECT_EQ(tool({"commit", kClient, "0", (home_ / "new.img").string()}), 1);
    EXPECT_NE(err_.find("did not answer"), std::string::npos) << err_;
    EXPECT_FALSE(fs::exists(home_ / "new.img"));
    plat::cmdchannel_close(ch);
    EXPECT_EQ(tool({"rm", kClient}), 0) << err_;
}

// The steps commit takes after the copy, as the hooks see them.
std::vector<std::string> g_steps;
int g_fail_at = -1;  // index of the step that fails, -1 none

int step(const std::string& what) {
    g_steps.push_back(what);
    return static_cast<int>(g_steps.size()) - 1 == g_fail_at ? plat::kErrGeneric : 0;
}

TEST_F(OverlayToolTest, CommitWritesTheImageDurablyBeforeItsName) {
    open_overlay();
    close_overlay();
    const std::string image = (home_ / "out" / "new.img").string();
    fs::create_directories(home_ / "out");
    g_commit_io.sync = [](plat::file_handle h) {
        // The copy is complete when it is flushed, and not yet under its name.
        uint64_t size = 0;
        EXPECT_EQ(plat::file_size(h, &size), 0);
        EXPECT_EQ(size, kSectors * 512);
        const int rc = step("sync");
        return rc != 0 ? rc : plat::file_sync(h);
    };
    g_commit_io.rename = [](const std::string& from, const std::string& to) {
        const int rc = step("rename " + fs::path(from).filename().string() + " " +
                            fs::path(to).filename().string());
        return rc != 0 ? rc : plat::file_rename_new(from, to);
    };
    g_commit_io.sync_dir = [](const std::string& folder) {
        const int rc = step("sync folder " + fs::path(folder).filename().string());
        return rc != 0 ? rc : plat::dir_sync(folder);
    };
    struct Case {
        int fail_at;
        int exit_code;
        bool image_left;
    } cases[] = {{-1, 0, true}, {0, 1, false}, {1, 1, false}, {2, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_at);
        std::error_code ec;
        fs::remove(image, ec);
        g_steps.clear();
        g_fail_at = c.fail_at;
        EXPECT_EQ(tool({"commit", kClient, "0", image}), c.exit_code) << err_;
        const std::vector<std::string> all = {"sync", "rename new.img.part new.img",
                                              "sync folder out"};
        const size_t taken = c.fail_at < 0 ? all.size() : static_cast<size_t>(c.fail_at) + 1;
        EXPECT_EQ(g_steps, std::vector<std::string>(all.begin(), all.begin() + taken));
        EXPECT_EQ(fs::exists(image), c.image_left);
        EXPECT_FALSE(fs::exists(image + ".part")) << "a partial image was left behind";
    }
    // What landed holds the client's sector over the base.
    std::ifstream f(image, std::ios::binary);
    f.seekg(100 * 512);
    std::string s(512, '\0');
    f.read(s.data(), 512);
    EXPECT_EQ(s, std::string(512, 'Z'));
}

}  // namespace
