// The configuration file: where it is found, how writes reach the disk, and
// that a root process writing a user's file leaves it the user's.
#include "engine/ConfigFile.h"
#include "foundation/ThreadEvents.h"
#include "tests/engine/EngineHarness.h"
#include "tests/support/EventPump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks the account up by name because its ids differ between systems. The ids are copied out of
// the library's shared static record, so a later lookup cannot change them. With no such account
// it returns false and leaves `out` as it was, which with the defaults is root; callers therefore
// assert on the result before using the ids.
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
    // Zeroed first, because a failed lstat fills in nothing: a path that does not exist comes back
    // with mode 0 and owner 0. The test of DeleteAll relies on this for its case without a file,
    // where equal modes before and after mean that no file was made.
    struct stat status {};
    // lstat describes a link itself instead of what it points to. The S_ISREG checks thus fail if
    // a link sits where a real file should be, and S_ISLNK can show that a link is still a link.
    lstat(path.c_str(), &status);
    return status;
}

// Points HOME at a folder of the test's for as long as the object lives. The environment belongs
// to the whole process, so the destructor puts the earlier value back for the tests that follow.
class ScopedHome {
public:
    explicit ScopedHome(const std::string& home)
    {
        const char* old = std::getenv("HOME");
        // A copy, not the pointer: the setenv below may overwrite or free the text that getenv
        // returned.
        saved = old != nullptr ? old : "";
        setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() { setenv("HOME", saved.c_str(), 1); }

private:
    std::string saved;
};

// Covers two rules of replaceFileKeepingOwner: an existing file keeps its owner, group and mode,
// whatever folder it is in, and a new file gets the owner of its folder and mode 0600. The fourth
// case tells the two apart: the user's 0640 file in root's folder stays the user's and stays 0640,
// so the folder's owner counts for new files alone.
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
            writeFile(path, "[General]\nOld=1\n");
            // Set separately because the mode a file is created with is subject to the umask. The
            // folder above needs no such step, as its mode is not checked.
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
        // The mask keeps the permission, set-id and sticky bits and drops the file type, which
        // st_mode also carries.
        EXPECT_EQ(after.st_mode & 07777, c.wantMode);
        EXPECT_EQ(after.st_uid, c.wantUser ? user.uid : 0u);
        EXPECT_EQ(after.st_gid, c.wantUser ? user.gid : 0u);
    }
}

// Folders, files and links in a folder of the test's, each with the owner
// and mode a case asks for.
class Tree {
public:
    explicit Tree(const TempDir& dir) : top(dir.path()) {}
    std::string path(const std::string& name) const { return top + "/" + name; }
    // The chmod after mkdir is needed because the umask may take bits away: with a umask of 022, a
    // folder asked for as 0777 would come out as 0755 and no longer be one that others may write.
    // `owner` serves as both user and group id. Its default 0 suits tests run by root; those that
    // run as anyone pass geteuid().
    void folder(const std::string& name, uid_t owner = 0, mode_t mode = 0755)
    {
        ASSERT_EQ(mkdir(path(name).c_str(), mode), 0) << name;
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
        ASSERT_EQ(lchown(path(name).c_str(), owner, owner), 0);
    }
    void file(const std::string& name, const std::string& text, uid_t owner = 0, mode_t mode = 0600)
    {
        writeFile(path(name), text);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
        ASSERT_EQ(lchown(path(name).c_str(), owner, owner), 0);
    }
    // The target is stored as given, neither resolved nor checked, so it may name a file that does
    // not exist yet. A relative target counts from the link's own folder, not from `top`. lchown
    // changes the owner of the link; chown would go through it and change the file behind it.
    void link(const std::string& name, const std::string& target, uid_t owner = 0)
    {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
        ASSERT_EQ(lchown(path(name).c_str(), owner, owner), 0);
    }
    // Where a link points, "" for no link.
    std::string target(const std::string& name) const
    {
        char text[4096] = {};
        // readlink adds no terminating NUL, so the string is built from the returned length. A
        // missing name, or one that is not a link, gives -1 and so the empty string.
        const ssize_t n = readlink(path(name).c_str(), text, sizeof text - 1);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string top;
};

// Needs no root: everything belongs to the user running the test. The file is read back under its
// real name, not through the link, so a write that replaced the link with a new file would leave
// the old text there and fail. The link targets are compared as well, for each link on the way.
TEST(ConfigurationFile, ALinkIsFollowedAndTheFileItNamesReplacedInItsOwnFolder)
{
    const uid_t me = geteuid();
    struct Case {
        const char* name;
        // A function and not a finished tree, because the table is built before the loop makes a
        // fresh temporary folder for each case.
        std::function<void(Tree&)> make;
        std::string path;   // given
        std::string file;   // that it leads to
        mode_t mode;        // of that file afterwards
        std::vector<std::pair<std::string, std::string>> links; // still there, pointing the same way
    };
    const Case cases[] = {
        {"a link beside its file",
         [&](Tree& t) {
             t.file("real.ini", "[General]\nOld=1\n", me, 0644);
             t.link("qxcl.ini", "real.ini", me);
         },
         "qxcl.ini", "real.ini", 0644, {{"qxcl.ini", "real.ini"}}},
        {"a chain of links into a folder",
         [&](Tree& t) {
             t.folder("sub", me);
             t.file("sub/real.ini", "", me, 0640);
             // Two hops: a.ini leads to b.ini, which leads to sub/real.ini. The new text has to
             // end up in sub, with the 0640 of the file there, and both links have to survive.
             t.link("a.ini", "b.ini", me);
             t.link("b.ini", "sub/real.ini", me);
         },
         "a.ini", "sub/real.ini", 0640, {{"a.ini", "b.ini"}, {"b.ini", "sub/real.ini"}}},
        {"a relative link out of its folder",
         [&](Tree& t) {
             t.folder("conf", me);
             t.folder("data", me);
             t.file("data/real.ini", "", me, 0600);
             // Counted from conf, where the link lies: conf/../data/real.ini is data/real.ini.
             // Taken from the top folder it would lead out of the test's tree.
             t.link("conf/qxcl.ini", "../data/real.ini", me);
         },
         "conf/qxcl.ini", "data/real.ini", 0600, {{"conf/qxcl.ini", "../data/real.ini"}}},
        {"a link on the folder chain",
         [&](Tree& t) {
             t.folder("data", me);
             t.file("data/real.ini", "", me, 0644);
             t.link("via", "data", me);
         },
         "via/real.ini", "data/real.ini", 0644, {{"via", "data"}}},
        {"a link to a file still to be made",
         [&](Tree& t) {
             t.folder("data", me);
             // The link dangles when the write begins. The file is then made where the link
             // points, and as a new file it gets 0600.
             t.link("qxcl.ini", "data/new.ini", me);
         },
         "qxcl.ini", "data/new.ini", 0600, {{"qxcl.ini", "data/new.ini"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Tree tree(dir);
        c.make(tree);
        std::string error;
        ASSERT_TRUE(replaceFileKeepingOwner(tree.path(c.path), "[General]\nNew=1\n", error)) << error;
        EXPECT_EQ(readFile(tree.path(c.file)), "[General]\nNew=1\n");
        const struct stat after = statOf(tree.path(c.file));
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, me);
        for (const auto& link : c.links)
            EXPECT_EQ(tree.target(link.first), link.second) << link.first;
    }
}

// Root can write anywhere, so a link that someone else can alter would let that user choose which
// file root overwrites. Each case sets the owner of the link, of its folder and of the file it
// leads to. A link is followed when nobody besides root and the file's owner could redirect it;
// otherwise the call fails, names the reason and changes nothing.
TEST(ConfigurationFile, RunByRootALinkIsFollowedOnlyWhenNobodyButTheFilesOwnerCanChangeIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to other users";
    // Bare ids, which need no account behind them. The refusals quote the number, so the expected
    // texts "user 1234" must change along with this value.
    const uid_t user = 1234;
    const uid_t other = 1235;
    const std::string secret = "[General]\nTopSecret line without equals\n";
    struct Case {
        const char* name;
        std::function<void(Tree&)> make;
        std::string path;
        std::string file;    // that it leads to
        const char* refusal; // null: followed, and the file keeps its owner
        uid_t owner;
        std::string link;    // stays a link, pointing the same way
    };
    const Case cases[] = {
        {"the user's own link to the user's file",
         [&](Tree& t) {
             t.folder("home", user);
             t.file("home/real.ini", "", user, 0640);
             t.link("home/.qxcl", "real.ini", user);
         },
         "home/.qxcl", "home/real.ini", nullptr, user, "home/.qxcl"},
        {"root's link to the user's file",
         [&](Tree& t) {
             t.file("user.ini", "", user, 0600);
             t.link("qxcl.ini", "user.ini");
         },
         "qxcl.ini", "user.ini", nullptr, user, "qxcl.ini"},
        {"the user's link in a sticky folder to the user's file",
         [&](Tree& t) {
             // The sticky bit makes the difference to the 0777 folder further down: anyone may add
             // entries here, but an entry can be renamed or removed only by its owner, the
             // folder's owner or root. The link is then in the hands of root and of the user who
             // owns the file anyway, and it is followed.
             t.folder("shared", 0, 01777);
             t.file("shared/user.ini", "", user, 0600);
             t.link("shared/.qxcl", "user.ini", user);
         },
         "shared/.qxcl", "shared/user.ini", nullptr, user, "shared/.qxcl"},
        {"the user's link to a root-only file",
         [&](Tree& t) {
             t.folder("home", user);
             t.file("secret", secret, 0, 0600);
             t.link("home/.qxcl", "../secret", user);
         },
         "home/.qxcl", "secret", "can be changed by user 1234", 0, "home/.qxcl"},
        {"root's link in the user's folder to a root-only file",
         [&](Tree& t) {
             t.folder("home", user);
             t.file("secret", secret, 0, 0600);
             // The link is root's, but the folder is the user's, and whoever owns a folder can
             // remove an entry and put another in its place. Hence the refusal names user 1234
             // although that user does not own the link.
             t.link("home/.qxcl", "../secret");
         },
         "home/.qxcl", "secret", "can be changed by user 1234", 0, "home/.qxcl"},
        {"root's link in a folder that others may write",
         [&](Tree& t) {
             t.folder("open", 0, 0777);
             t.file("secret", secret, 0, 0600);
             t.link("open/.qxcl", "../secret");
         },
         "open/.qxcl", "secret", "lies in a folder that others may write", 0, "open/.qxcl"},
        {"the user's link on the folder chain",
         [&](Tree& t) {
             t.folder("home", user);
             t.folder("etc", 0, 0755);
             t.file("etc/qxcl.ini", secret, 0, 0600);
             // Here the last part of the path is a plain file and the link is a folder on the way
             // to it. Looking at the final name alone would miss it, so each link along the path
             // has to be judged.
             t.link("home/conf", "../etc", user);
         },
         "home/conf/qxcl.ini", "etc/qxcl.ini", "can be changed by user 1234", 0, "home/conf"},
        {"the user's link to another user's file",
         [&](Tree& t) {
             t.folder("home", user);
             t.file("other.ini", secret, other, 0600);
             t.link("home/.qxcl", "../other.ini", user);
         },
         "home/.qxcl", "other.ini", "can be changed by user 1234", other, "home/.qxcl"},
        {"the user's link to a file still to be made in root's folder",
         [&](Tree& t) {
             t.folder("home", user);
             t.folder("etc", 0, 0755);
             // Nothing exists at the target, so there is no file whose owner could match. The
             // folder there is root's, and following the link would let the user have root create
             // a file in it. The case's owner of 0 is not compared, since no file exists before
             // the call.
             t.link("home/.qxcl", "../etc/new.ini", user);
         },
         "home/.qxcl", "etc/new.ini", "can be changed by user 1234", 0, "home/.qxcl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Tree tree(dir);
        c.make(tree);
        // Existence, content and link target are recorded before the call, so that a refusal can
        // be held against them: a file that was there is unchanged, and one that was not has not
        // been made.
        const bool existed = access(tree.path(c.file).c_str(), F_OK) == 0;
        const std::string before = readFile(tree.path(c.file));
        const std::string pointsTo = tree.target(c.link);
        std::string error;
        const bool written = replaceFileKeepingOwner(tree.path(c.path), "[General]\nNew=1\n", error);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(written) << error;
            EXPECT_EQ(readFile(tree.path(c.file)), "[General]\nNew=1\n");
        } else {
            EXPECT_FALSE(written);
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            EXPECT_EQ(access(tree.path(c.file).c_str(), F_OK) == 0, existed);
            EXPECT_EQ(readFile(tree.path(c.file)), before);
        }
        if (existed) {
            EXPECT_EQ(statOf(tree.path(c.file)).st_uid, c.owner);
        }
        EXPECT_EQ(tree.target(c.link), pointsTo);
    }
}

TEST(ConfigurationFile, ARefusedConfigurationIsEmptyNeverWrittenAndSaidOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to another user";
    EngineHarness h;
    Tree tree(h.dir);
    tree.folder("home", 1234);
    // The second line is no valid entry. If the file were parsed, that line would bring an error
    // record of its own and X would read as 1, so both the record count and the default for X show
    // that it was left unread.
    tree.file("secret", "[General]\nTopSecret line without equals\nX=1\n", 0, 0600);
    tree.link("home/.qxcl", "../secret", 1234);
    ScopedHome scopedHome(tree.path("home"));
    LogCapture capture;
    // With no name given, the engine takes .qxcl in HOME. ScopedHome must therefore already be in
    // place, or the real home folder would be used.
    h.engine->configFile.clear(); // the user's own file, as the service finds it
    h.engine->initializeAndLoadConfig();
    EXPECT_EQ(h.engine->configFile, tree.path("home/.qxcl"));
    EXPECT_EQ(capture.countContaining(wxLOG_Error, "The configuration " + tree.path("home/.qxcl") +
                                                        " is not used: the link " + tree.path("home/.qxcl") +
                                                        " can be changed by user 1234"),
              1u);
    EXPECT_EQ(h.engine->configReadLong("/General/X", 0), 0) << "nothing of the file is read";
    EXPECT_FALSE(h.engine->configWriteBool("/General/AutoFind", false));
    EXPECT_FALSE(h.engine->configWriteString("/General/Language", "EN-US"));
    EXPECT_EQ(capture.countContaining(wxLOG_Error, ""), 1u) << "said once, at the start";
    EXPECT_TRUE(h.engine->configSaveFailure().StartsWith("the configuration " + tree.path("home/.qxcl") +
                                                         " is not used: the link"))
        << h.engine->configSaveFailure();
    EXPECT_EQ(readFile(tree.path("secret")), "[General]\nTopSecret line without equals\nX=1\n");
    EXPECT_EQ(tree.target("home/.qxcl"), "../secret");
}

// A line that cannot be parsed does not make the file unusable: X is still read, and a later write
// keeps X and adds Y. That differs from a refused or unreadable file, which is never written. The
// write goes through the link, so real.ini keeps its 0644 and link.ini stays a link.
TEST(ConfigurationFile, AConfigurationBehindALinkIsReadAndWrittenWhereItIs)
{
    EngineHarness h;
    Tree tree(h.dir);
    tree.file("real.ini", "[General]\nX=1\nbroken line\n", geteuid(), 0644);
    tree.link("link.ini", "real.ini", geteuid());
    LogCapture capture;
    h.engine->configFile = tree.path("link.ini");
    h.engine->initializeAndLoadConfig();
    EXPECT_EQ(h.engine->configReadLong("/General/X", 0), 1);
    // The framework's record of the line it could not parse names the file.
    EXPECT_EQ(capture.countContaining(wxLOG_Error, "file '" + tree.path("link.ini") + "', line 3"), 1u);
    // Log records must name the path the user configured, not a path made from an open descriptor,
    // which would tell the reader nothing.
    EXPECT_FALSE(capture.contains("/proc/self/fd"));
    EXPECT_TRUE(h.engine->configWriteString("/General/Y", "2"));
    EXPECT_EQ(tree.target("link.ini"), "real.ini");
    const std::string saved = readFile(tree.path("real.ini"));
    EXPECT_NE(saved.find("X=1"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Y=2"), std::string::npos) << saved;
    EXPECT_EQ(statOf(tree.path("real.ini")).st_mode & 07777, 0644u);
}

TEST(ConfigurationFile, TheRootServiceLeavesTheUsersFileTheUsers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to another user";
    Owner user;
    ASSERT_TRUE(nobody(user));
    EngineHarness h;
    writeFile(h.configPath, "[Settings]\nManualHubs=\n");
    ASSERT_EQ(chmod(h.configPath.c_str(), 0600), 0);
    ASSERT_EQ(chown(h.configPath.c_str(), user.uid, user.gid), 0);
    ASSERT_TRUE(h.start(true)); // writes "/General/AutoFind" at once
    EXPECT_TRUE(h.engine->configWriteString("/Settings/ManualHubs", "hub:17602"));
    // The engine is stopped before the file is examined, so the owner and mode checks also cover
    // what is saved on the way out.
    ASSERT_TRUE(h.exitAndWait());
    const struct stat after = statOf(h.configPath);
    EXPECT_EQ(after.st_uid, user.uid);
    EXPECT_EQ(after.st_gid, user.gid);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    const std::string saved = readFile(h.configPath);
    EXPECT_NE(saved.find("ManualHubs=hub:17602"), std::string::npos) << saved;
    EXPECT_NE(saved.find("AutoFind=0"), std::string::npos) << saved;
}

// Strings and booleans are flushed with the write; an integer is flushed when its last argument
// says so. The unflushed case has to stay last in the table: a flushing write after it would put
// later=7 on disk early, and the check further down that the next flush takes it along would prove
// nothing.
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
    // Answered from memory: at this point the file does not hold the value yet.
    EXPECT_EQ(h.engine->configReadLong("/S/later", 0), 7);
    EXPECT_TRUE(h.engine->configReadBool("/S/flag", false));
    // The next flush takes the unflushed value along.
    EXPECT_TRUE(h.engine->configWriteBool("/S/flag", false));
    EXPECT_NE(readFile(h.configPath).find("later=7"), std::string::npos);
    // Absent keys give the caller's default, whichever it is.
    EXPECT_EQ(h.engine->configReadLong("/General/AutoRefreshLookupPeriod", 30), 30);
    // The same absent key with another default. An answer of 30 here would mean that the read
    // before had stored its default.
    EXPECT_EQ(h.engine->configReadLong("/General/AutoRefreshLookupPeriod", 5), 5);
    EXPECT_EQ(h.engine->configReadString("/General/Language", "EN-US"), "EN-US");
}

// An entry is written once beforehand, so there is real content that each refused write must leave
// byte for byte as it was. The LogCapture made in each round starts from nothing, so the one
// record expected belongs to that case.
TEST(ConfigurationFile, KeysAndValuesTheFileCannotHoldAreRefusedWithOneRecord)
{
    EngineHarness h;
    h.engine->configFile = h.configPath;
    h.engine->initializeAndLoadConfig();
    ASSERT_TRUE(h.engine->configWriteString("/Settings/Kept", "yes"));
    const std::string before = readFile(h.configPath);
    // Put together piece by piece, because a plain literal would end at the NUL and leave just
    // "a".
    wxString nul("a");
    nul += wxUniChar(0);
    nul += "b";
    struct Case {
        const char* name;
        std::function<bool(Application&)> write;
        const char* reason;
    };
    const Case cases[] = {
        {"line feeds in a key",
         [](Application& a) {
             // Written out raw, this key would break into several lines: the second would open the
             // group [Events], and the third would be an entry in it with the command as its
             // value. One write to /Settings would thus have set an event command.
             return a.configWriteString("/Settings/x\n[Events]\nonClientBeforeBind.1209.0001", "touch /tmp/x");
         },
         "control character"},
        {"carriage return in a key", [](Application& a) { return a.configWriteBool("/Settings/a\rb", true); },
         "control character"},
        {"bell in a key", [](Application& a) { return a.configWriteInt("/Settings/a\x07", 1, true); },
         "control character"},
        {"a part that leaves its group",
         [](Application& a) { return a.configWriteString("/AutoShare/../General/AdminMode", "1"); }, "\"..\" part"},
        {"a part that stays", [](Application& a) { return a.configWriteString("/AutoShare/./x", "1"); }, "\"..\" part"},
        {"a group, no entry", [](Application& a) { return a.configWriteString("/Settings/", "1"); }, "no entry"},
        {"a blank at the end", [](Application& a) { return a.configWriteString("/AutoShare/hub ", "1"); },
         "ends in a blank"},
        {"no key", [](Application& a) { return a.configWriteBool("", true); }, "empty"},
        {"NUL in a value", [&](Application& a) { return a.configWriteString("/Settings/x", nul); }, "NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        EXPECT_FALSE(c.write(*h.engine));
        EXPECT_EQ(capture.countContaining(wxLOG_Error, c.reason), 1u);
        EXPECT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(readFile(h.configPath), before);
    }
    // Line breaks and other control characters in a value are the file's
    // to escape, and read back as written.
    const wxString multiLine = "a\nb\tc\x07 d ";
    // The line feed and the bell that are refused in a key are accepted here, and the blank at the
    // end must survive too. In the literal, the blank after \x07 ends the escape; without it the d
    // would be read as another hex digit.
    EXPECT_TRUE(h.engine->configWriteString("/Settings/Multi", multiLine));
    LogCapture capture;
    // Loads the configuration afresh, so the values compared below come from the file and not from
    // what the write left in memory.
    h.engine->initializeAndLoadConfig();
    EXPECT_EQ(capture.countContaining(wxLOG_Error, ""), 0u) << "the file reads back without a parse error";
    EXPECT_EQ(h.engine->configReadString("/Settings/Kept", ""), "yes");
    EXPECT_EQ(h.engine->configReadString("/Settings/Multi", ""), multiLine);
}

TEST(ConfigurationFile, AHubTextThatWouldLeaveItsGroupIsNeverAKey)
{
    EngineHarness h;
    ASSERT_TRUE(h.start(true));
    // Taken after the start, which itself writes to the file; an earlier copy would differ for
    // that reason alone.
    const std::string before = readFile(h.configPath);
    for (const char* name : {"..", "hub "}) {
        SCOPED_TRACE(name);
        LogCapture capture;
        ToggleAutoUsePayload toggle;
        toggle.serverName = name;
        postPayloadEvent(EVT_TOGGLE_AUTO_USE_HUB, toggle);
        // The event is only queued by the post. Without delivering it here, the checks would run
        // before the engine had tried to save.
        pumpEvents();
        EXPECT_EQ(capture.countContaining(wxLOG_Error, "Not saved to the configuration"), 1u);
        EXPECT_EQ(readFile(h.configPath), before);
    }
    ASSERT_TRUE(h.exitAndWait());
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
    // One record for each of the three flushing writes. The unflushed one reports success and adds
    // none, since it never got as far as the disk.
    EXPECT_EQ(capture.countContaining(wxLOG_Error, "Failed to save the configuration to"), 3u);
    // The values stay in memory for this run.
    EXPECT_EQ(h.engine->configReadString("/S/text", ""), "x");
    // Why, for the answers that say whether a value was stored, until a
    // save works again.
    EXPECT_EQ(h.engine->configSaveFailure(),
              h.dir.file("missing/qxcl.ini") + ": cannot follow its path, error 2 (No such file or directory)");
    ASSERT_EQ(mkdir(h.dir.file("missing").c_str(), 0755), 0);
    // Works without loading again: the path is tried afresh at each flush, so creating the folder
    // is enough. The success also clears the stored reason.
    EXPECT_TRUE(h.engine->configWriteString("/S/text", "y"));
    EXPECT_EQ(h.engine->configSaveFailure(), "");
}

TEST(ConfigurationFile, SomethingUnreadableAtThePathIsNeitherReadNorReplaced)
{
    EngineHarness h;
    const std::string folder = h.dir.file("a-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string pipe = h.dir.file("a-pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // One engine takes both paths in turn, so each load has to replace the state the one before
    // left. A folder fails when read, while opening a pipe for reading normally blocks until
    // someone opens it for writing, which would hang the test. Since the content is unknown, the
    // later write is refused instead of replacing what is there.
    for (const std::string& path : {folder, pipe}) {
        SCOPED_TRACE(path);
        LogCapture capture;
        h.engine->configFile = path;
        h.engine->initializeAndLoadConfig(); // a pipe must not be read: no one writes it
        EXPECT_EQ(capture.countContaining(wxLOG_Error, "cannot be read"), 1u);
        EXPECT_EQ(h.engine->configReadLong("/General/AutoRefreshLookupPeriod", 30), 30);
        EXPECT_FALSE(h.engine->configWriteString("/S/text", "x"));
        EXPECT_EQ(h.engine->configSaveFailure(),
                  "the configuration " + path + " could not be read, so it is not overwritten");
        const struct stat after = statOf(path);
        EXPECT_TRUE(S_ISDIR(after.st_mode) || S_ISFIFO(after.st_mode));
    }
}

TEST(ConfigurationFile, DeletingEveryEntryEmptiesTheFileAndKeepsIt)
{
    TempDir dir;
    const std::string folder = dir.file("a-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink("linked.ini", dir.file("link.ini").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        const char* content; // null: no file there
        bool emptied;        // what DeleteAll answers
        size_t errors;
        std::string target; // where the content is, when not at path
    };
    const Case cases[] = {
        {"entries, groups and a comment", dir.file("full.ini"), "# mine\n[Settings]\nManualHubs=a\n[Events]\nx=y\n",
         true, 0, ""},
        {"through a link: the file it names, the link stays", dir.file("link.ini"), "[Settings]\nManualHubs=a\n", true, 0,
         dir.file("linked.ini")},
        {"no file yet: none is made", dir.file("none.ini"), nullptr, true, 0, ""},
        {"something unreadable is not written", folder, nullptr, false, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The place where content and mode are checked: the link's target in the link case,
        // otherwise the path itself. linked.ini does not exist until the writeFile below makes it.
        const std::string file = c.target.empty() ? c.path : c.target;
        if (c.content != nullptr) {
            writeFile(file, c.content);
            ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        }
        const struct stat before = statOf(file);
        std::unique_ptr<ConfigFile> config = ConfigFile::openFile(c.path);
        // Begun after openFile, so the record of a failed load is not counted. The one error
        // expected for the folder comes from DeleteAll itself.
        LogCapture capture;
        EXPECT_EQ(config->DeleteAll(), c.emptied);
        EXPECT_EQ(capture.countContaining(wxLOG_Error, ""), c.errors);
        EXPECT_EQ(config->Read("/Settings/ManualHubs", "gone"), "gone");
        // Destroyed before the file is looked at, so that anything written on destruction is
        // covered by the checks too.
        config.reset();
        const struct stat after = statOf(file);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (c.content != nullptr) {
            // Size 0 means that comments and group headers are gone as well, not just the entries:
            // "# mine" and [Settings] of the first case must not remain.
            EXPECT_EQ(after.st_size, 0) << readFile(file);
        }
        if (!c.target.empty()) {
            EXPECT_TRUE(S_ISLNK(statOf(c.path).st_mode));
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
        // Back to the old folder before anything is written. The write below then reaches the
        // expected file only if the engine kept an absolute path, and the next case and later
        // tests start from the usual folder.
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
