// The configuration file: where it is found, how writes reach the disk, and
// that a root process writing a user's file leaves it the user's.
#include "engine/ConfigFile.h"
#include "tests/engine/EngineHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

bool nobody(Owner& out)
{
    const passwd* entry = getpwnam("nobody");
    if (entry == nullptr)
        return false;
    out = {entry->pw_uid, entry->pw_gid};
    return true;
}

struct stat statOf(const std::string& path)
{
    struct stat status {};
    lstat(path.c_str(), &status);
    return status;
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

class ScopedHome {
public:
    explicit ScopedHome(const std::string& home)
    {
        const char* old = std::getenv("HOME");
        saved = old != nullptr ? old : "";
        setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() { setenv("HOME", saved.c_str(), 1); }

private:
    std::string saved;
};

TEST(ConfigurationFile, AFlushKeepsOwnerAndModeAndMakesNewFilesPrivate)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to another user";
    Owner user;
    ASSERT_TRUE(nobody(user));
    struct Case {
        const char* name;
        bool userFolder;   // the folder belongs to the user
        bool exists;       // a file is there already
        bool userFile;     // ... and belongs to the user
        mode_t mode;       // ... with this mode
        bool wantUser;
        mode_t wantMode;
    };
    const Case cases[] = {
        {"new file, root's folder", false, false, false, 0, false, 0600},
        {"new file, user's folder", true, false, false, 0, true, 0600},
        {"user's private file", true, true, true, 0600, true, 0600},
        {"user's file in root's folder", false, true, true, 0640, true, 0640},
        {"root's readable file", false, true, false, 0644, false, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.file("home");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        if (c.userFolder) {
            ASSERT_EQ(chown(folder.c_str(), user.uid, user.gid), 0);
        }
        const std::string path = folder + "/.qxcl";
        if (c.exists) {
            writeText(path, "[General]\nOld=1\n");
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            if (c.userFile) {
                ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
            }
        }
        std::string error;
        ASSERT_TRUE(replaceFileKeepingOwner(path, "[General]\nNew=1\n", error)) << error;
        EXPECT_EQ(readFile(path), "[General]\nNew=1\n");
        const struct stat after = statOf(path);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 07777, c.wantMode);
        EXPECT_EQ(after.st_uid, c.wantUser ? user.uid : 0u);
        EXPECT_EQ(after.st_gid, c.wantUser ? user.gid : 0u);
    }
}

TEST(ConfigurationFile, ALinkAtThePathIsReplacedNotFollowed)
{
    TempDir dir;
    const std::string target = dir.file("elsewhere");
    writeText(target, "precious\n");
    const std::string path = dir.file("qxcl.ini");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    std::string error;
    ASSERT_TRUE(replaceFileKeepingOwner(path, "[General]\nA=1\n", error)) << error;
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_TRUE(S_ISREG(statOf(path).st_mode));
}

TEST(ConfigurationFile, TheRootServiceLeavesTheUsersFileTheUsers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to another user";
    Owner user;
    ASSERT_TRUE(nobody(user));
    EngineHarness h;
    writeText(h.configPath, "[Settings]\nManualHubs=\n");
    ASSERT_EQ(chmod(h.configPath.c_str(), 0600), 0);
    ASSERT_EQ(chown(h.configPath.c_str(), user.uid, user.gid), 0);
    ASSERT_TRUE(h.start(true)); // writes "/General/AutoFind" at once
    EXPECT_TRUE(h.engine->configWriteString("/Settings/ManualHubs", "hub:17602"));
    ASSERT_TRUE(h.exitAndWait());
    const struct stat after = statOf(h.configPath);
    EXPECT_EQ(after.st_uid, user.uid);
    EXPECT_EQ(after.st_gid, user.gid);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    const std::string saved = readFile(h.configPath);
    EXPECT_NE(saved.find("ManualHubs=hub:17602"), std::string::npos) << saved;
    EXPECT_NE(saved.find("AutoFind=0"), std::string::npos) << saved;
}

TEST(ConfigurationFile, WritesReachTheDiskAsTheirKindSays)
{
    EngineHarness h;
    h.engine->configFile = h.configPath;
    h.engine->initializeAndLoadConfig();
    struct Case {
        const char* name;
        std::function<bool(Application&)> write;
        const char* onDisk; // expected in the file right after the write; null: not yet
    };
    const Case cases[] = {
        {"string", [](Application& a) { return a.configWriteString("/S/text", "a $HOME b"); }, "text=a $HOME b"},
        {"bool", [](Application& a) { return a.configWriteBool("/S/flag", true); }, "flag=1"},
        {"int, flushed", [](Application& a) { return a.configWriteInt("/S/number", -5, true); }, "number=-5"},
        {"int, not flushed", [](Application& a) { return a.configWriteInt("/S/later", 7, false); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.write(*h.engine));
        const std::string saved = readFile(h.configPath);
        if (c.onDisk != nullptr)
            EXPECT_NE(saved.find(c.onDisk), std::string::npos) << saved;
        else
            EXPECT_EQ(saved.find("later"), std::string::npos) << saved;
    }
    // What was written reads back as written: no environment variable is
    // put into a value.
    EXPECT_EQ(h.engine->configReadString("/S/text", ""), "a $HOME b");
    EXPECT_EQ(h.engine->configReadInt("/S/number", 0), -5);
    EXPECT_EQ(h.engine->configReadLong("/S/later", 0), 7);
    EXPECT_TRUE(h.engine->configReadBool("/S/flag", false));
    // The next flush takes the unflushed value along.
    EXPECT_TRUE(h.engine->configWriteBool("/S/flag", false));
    EXPECT_NE(readFile(h.configPath).find("later=7"), std::string::npos);
    // Absent keys give the caller's default, whichever it is.
    EXPECT_EQ(h.engine->configReadLong("/General/AutoRefreshLookupPeriod", 30), 30);
    EXPECT_EQ(h.engine->configReadLong("/General/AutoRefreshLookupPeriod", 5), 5);
    EXPECT_EQ(h.engine->configReadString("/General/Language", "EN-US"), "EN-US");
}

TEST(ConfigurationFile, AFailedFlushIsAFailedWrite)
{
    EngineHarness h;
    // Its folder does not exist: every flush fails.
    h.engine->configFile = h.dir.file("missing/qxcl.ini");
    h.engine->initializeAndLoadConfig();
    LogCapture capture;
    EXPECT_FALSE(h.engine->configWriteString("/S/text", "x"));
    EXPECT_FALSE(h.engine->configWriteBool("/S/flag", true));
    EXPECT_FALSE(h.engine->configWriteInt("/S/number", 1, true));
    EXPECT_TRUE(h.engine->configWriteInt("/S/number", 2, false)) << "nothing was flushed, nothing failed";
    EXPECT_EQ(capture.countContaining(wxLOG_Error, "Failed to save the configuration to"), 3u);
    // The values stay in memory for this run.
    EXPECT_EQ(h.engine->configReadString("/S/text", ""), "x");
}

TEST(ConfigurationFile, SomethingUnreadableAtThePathIsNeitherReadNorReplaced)
{
    EngineHarness h;
    const std::string folder = h.dir.file("a-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string pipe = h.dir.file("a-pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& path : {folder, pipe}) {
        SCOPED_TRACE(path);
        LogCapture capture;
        h.engine->configFile = path;
        h.engine->initializeAndLoadConfig(); // a pipe must not be read: no one writes it
        EXPECT_EQ(capture.countContaining(wxLOG_Error, "cannot be read"), 1u);
        EXPECT_EQ(h.engine->configReadLong("/General/AutoRefreshLookupPeriod", 30), 30);
        EXPECT_FALSE(h.engine->configWriteString("/S/text", "x"));
        const struct stat after = statOf(path);
        EXPECT_TRUE(S_ISDIR(after.st_mode) || S_ISFIFO(after.st_mode));
    }
}

TEST(ConfigurationFile, DeletingEveryEntryEmptiesTheFileAndKeepsIt)
{
    TempDir dir;
    const std::string folder = dir.file("a-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string path;
        const char* content; // null: no file there
        bool emptied;        // what DeleteAll answers
        size_t errors;
    };
    const Case cases[] = {
        {"entries, groups and a comment", dir.file("full.ini"), "# mine\n[Settings]\nManualHubs=a\n[Events]\nx=y\n",
         true, 0},
        {"no file yet: none is made", dir.file("none.ini"), nullptr, true, 0},
        {"something unreadable is not written", folder, nullptr, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content != nullptr) {
            writeText(c.path, c.content);
            ASSERT_EQ(chmod(c.path.c_str(), 0640), 0);
        }
        const struct stat before = statOf(c.path);
        std::unique_ptr<ConfigFile> config = ConfigFile::openFile(c.path);
        LogCapture capture;
        EXPECT_EQ(config->DeleteAll(), c.emptied);
        EXPECT_EQ(capture.countContaining(wxLOG_Error, ""), c.errors);
        EXPECT_EQ(config->Read("/Settings/ManualHubs", "gone"), "gone");
        config.reset();
        const struct stat after = statOf(c.path);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (c.content != nullptr) {
            EXPECT_EQ(after.st_size, 0) << readFile(c.path);
        }
    }
}

TEST(ConfigurationFile, WhereTheFileIsFound)
{
    EngineHarness h;
    const std::string home = h.dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ScopedHome scopedHome(home);
    struct Case {
        const char* name;
        std::string given; // -c
        std::string cwd;
        std::string want;
    };
    const Case cases[] = {
        {"none given: the user's file", "", "", home + "/.qxcl"},
        {"relative", "sub/../cfg.ini", h.dir.path(), h.dir.file("cfg.ini")},
        {"home", "~/my.ini", "", home + "/my.ini"},
    };
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.cwd.empty()) {
            ASSERT_EQ(chdir(c.cwd.c_str()), 0);
        }
        LogCapture capture;
        h.engine->configFile = c.given;
        h.engine->initializeAndLoadConfig();
        ASSERT_EQ(chdir(saved), 0);
        EXPECT_EQ(h.engine->configFile, c.want);
        EXPECT_EQ(capture.count(wxLOG_Message, "Using config at " + c.want), 1u);
        // A missing file gives defaults and appears, private, at the first flush.
        EXPECT_EQ(h.engine->configReadBool("/General/QualifyByName", true), true);
        EXPECT_TRUE(h.engine->configWriteBool("/General/AutoFind", false));
        EXPECT_EQ(statOf(c.want).st_mode & 07777, 0600u);
    }
}

} // namespace
