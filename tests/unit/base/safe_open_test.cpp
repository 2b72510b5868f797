#include "base/safe_open.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "daemon.hpp"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;

namespace {

constexpr uid_t other_user = 65534;

}  // namespace

// What a planted name gets: a refusal naming it and its kind, and nothing
// written through it; the plain file of the same directory opens.
TEST(SafeOpen, OnlyARegularFileOfOneNameIsOpened) {
    TempDir dir, outside;
    write_file(outside / "target", "kept");
    write_file(dir / "plain", "");
    ASSERT_EQ(symlink((outside / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0755), 0);
    ASSERT_EQ(link((outside / "target").c_str(), (dir / "hardlink").c_str()), 0);
    const bool device = mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    struct Case {
        const char* name;
        int flags;
        const char* found;  // "": opens
    } const cases[] = {
        {"plain", O_WRONLY | O_APPEND | O_CREAT, ""},
        {"new", O_WRONLY | O_APPEND | O_CREAT, ""},
        {"link", O_WRONLY | O_APPEND | O_CREAT, "a symbolic link"},
        {"link", O_RDONLY, "a symbolic link"},
        {"fifo", O_RDONLY, "a FIFO"},
        {"fifo", O_WRONLY | O_APPEND | O_CREAT, "a FIFO"},
        {"subdir", O_RDONLY, "a directory"},
        {"hardlink", O_WRONLY | O_APPEND, "a file with 2 hard links"},
        {"hardlink", O_RDONLY, ""},  // reading it harms nothing
        {"device", O_RDONLY, "a character device"},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "device" && !device) continue;
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        std::string why;
        UniqueFd fd(open_regular(dir / c.name, c.flags, 0600, why));
        if (*c.found == '\0') {
            EXPECT_TRUE(fd) << why;
            if (fd) {
                EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
            }
            continue;
        }
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(why, dir / c.name + " is " + c.found + ", not a regular file: not opened");
    }
    EXPECT_EQ(read_file(outside / "target"), "kept");

    // The directory itself a link: refused as well.
    ASSERT_EQ(symlink(outside.path().c_str(), (dir / "dirlink").c_str()), 0);
    std::string why;
    EXPECT_EQ(open_regular(dir / "dirlink/target", O_RDONLY, 0, why), -1);
    EXPECT_EQ(why, dir / "dirlink" + " is a symbolic link, not a directory: not opened");
}

// A temporary file is always a new one of our own: what stood at its name
// is removed, never written through.
TEST(SafeOpen, AFreshFileReplacesWhateverStoodThere) {
    TempDir dir, outside;
    write_file(outside / "target", "kept");
    ASSERT_EQ(symlink((outside / "target").c_str(), (dir / "a.new").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "b.new").c_str(), 0600), 0);
    UniqueFd d(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    for (const char* name : {"a.new", "b.new"}) {
        std::string why;
        UniqueFd fd(create_fresh_at(d.get(), name, 0600, dir / name, why));
        ASSERT_TRUE(fd) << why;
        ASSERT_EQ(write(fd.get(), "ours", 4), 4);
        EXPECT_EQ(read_file(dir / name), "ours");
    }
    EXPECT_EQ(read_file(outside / "target"), "kept");
}

// A file a setting names may be a link where only root could have made it
// (certificate stores are links), never where another user writes.
TEST(SafeOpen, ANamedFileIsALinkOnlyInADirectoryRootAloneWrites) {
    TempDir store, outside;
    write_file(outside / "ca.pem", "pem");
    ASSERT_EQ(chmod(store.path().c_str(), 0755), 0);
    ASSERT_EQ(symlink((outside / "ca.pem").c_str(), (store / "ca.pem").c_str()), 0);
    std::string why;
    UniqueFd fd(open_named_file(store / "ca.pem", O_RDONLY, 0, why));
    EXPECT_TRUE(fd) << why;

    for (int step = 0; step < 2; ++step) {
        // Writable by the group, then owned by another user.
        if (step == 0) {
            ASSERT_EQ(chmod(store.path().c_str(), 0775), 0);
        }
        if (step == 1) {
            ASSERT_EQ(chmod(store.path().c_str(), 0755), 0);
            ASSERT_EQ(chown(store.path().c_str(), other_user, other_user), 0);
        }
        SCOPED_TRACE(step);
        EXPECT_EQ(open_named_file(store / "ca.pem", O_RDONLY, 0, why), -1);
        EXPECT_EQ(why, store / "ca.pem" + " is a symbolic link, not a regular file: not opened");
    }

    // Followed or not, what it leads to must be a regular file.
    ASSERT_EQ(chown(store.path().c_str(), 0, 0), 0);
    ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((outside / "fifo").c_str(), (store / "fifo.pem").c_str()), 0);
    EXPECT_EQ(open_named_file(store / "fifo.pem", O_RDONLY, 0, why), -1);
    EXPECT_NE(why.find("a FIFO"), std::string::npos) << why;
}
