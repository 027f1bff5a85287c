// Runs only under run_with_keyring.sh, which provides a private bus, a
// throwaway HOME and (depending on the mode) a real gnome-keyring-daemon.
#include "credentials.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"

#include "../../support/files.hpp"
#include "../../support/keyring_prompter.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The three hints are the tails of load errors, and which one is expected depends on the cause:
// nothing stored, no reachable storage, or anything else. They repeat the product's wording in
// full, so a change there has to be made here too.
const std::string kNoEntryHint = "No credentials saved. Open Settings and enter your broker username/password.";
const std::string kNoBackendHint =
    "No keyring backend available. Make sure gnome-keyring-daemon is running and that velmora was built with "
    "the CMake option VELMORA_SECRET_SERVICE=ON (Secret Service support).";
// Expected for secrets that are not UTF-8, for several matching items and for a locked keyring.
const std::string kOtherHint = "Check that your OS keyring service is running.";

using test::slurp;
using test::spit;

// Returns what the prompter has recorded so far. Without the variable the log counts as empty, so
// the "no prompt" checks also hold outside the runner, where the tests are skipped.
std::string prompt_log() {
    const char* p = std::getenv("VELMORA_PROMPT_LOG");
    return p ? slurp(p) : std::string();
}

// Direct access to the Secret Service, for setting up what the product code
// must cope with (items it would never write itself, a locked collection).
class Service {
public:
    // Connects and opens a session at once, since plant() transfers secrets. ASSERT macros return
    // from the enclosing function and cannot be used in a constructor, so a failure is recorded
    // with ADD_FAILURE and svc_ stays null.
    Service() {
        GError* err = nullptr;
        svc_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
        if (err) {
            ADD_FAILURE() << "cannot reach the test keyring: " << err->message;
            g_error_free(err);
        }
    }
    ~Service() {
        if (svc_) g_object_unref(svc_);
    }
    // The object owns one reference to the service. A copy would release the same reference a
    // second time.
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Builds the lookup attributes; the caller owns the table. The "username" attribute holds the
    // entry's name, so the item with the password has username = "password". A null entry leaves
    // the service attribute alone, which matches the items of both entries. The table frees its
    // keys and values with g_free, which is why each string is duplicated first.
    GHashTable* attributes(const char* entry, const char* extra = nullptr) {
        GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        g_hash_table_insert(t, g_strdup("service"), g_strdup("velmora"));
        if (entry) {
            g_hash_table_insert(t, g_strdup("username"), g_strdup(entry));
            g_hash_table_insert(t, g_strdup("target"), g_strdup("default"));
        }
        // An additional attribute makes two items for one entry distinct, while a search without
        // it still finds both, because a search matches items that have at least the given
        // attributes.
        if (extra) g_hash_table_insert(t, g_strdup("copy"), g_strdup(extra));
        return t;
    }

    // Returns null both when no collection has the default alias and when the lookup fails, so
    // callers check for null. A non-null result carries a reference that the caller has to
    // release.
    SecretCollection* default_collection() {
        GError* err = nullptr;
        SecretCollection* c =
            secret_collection_for_alias_sync(svc_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
        if (err) g_error_free(err);
        return c;
    }

    // An item the product would find for `entry`, holding raw bytes.
    void plant(const char* entry, std::string_view bytes, const char* extra = nullptr) {
        SecretCollection* c = default_collection();
        // This leaves plant() but not the test that called it, which carries on without the item.
        ASSERT_NE(c, nullptr);
        GHashTable* attrs = attributes(entry, extra);
        // The length is passed explicitly, so the bytes go in as they are, including sequences
        // that are not valid UTF-8.
        SecretValue* v = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
        GError* err = nullptr;
        // CREATE_NONE adds a new item even if one with the same attributes exists. Planting twice
        // therefore gives two items, unlike a product save, which replaces.
        SecretItem* item =
            secret_item_create_sync(c, nullptr, attrs, "planted", v, SECRET_ITEM_CREATE_NONE, nullptr, &err);
        // The message has to be read before the error is freed on the next line.
        EXPECT_EQ(err, nullptr) << (err ? err->message : "");
        if (err) g_error_free(err);
        if (item) g_object_unref(item);
        secret_value_unref(v);
        g_hash_table_unref(attrs);
        g_object_unref(c);
    }

    // SECRET_SEARCH_ALL is needed to get more than the first match; without it count() could not
    // tell one item from two. The caller owns both the list and the references in it. A failed
    // search is recorded as a test failure and gives an empty list.
    GList* search(const char* entry) {
        GHashTable* attrs = attributes(entry);
        GError* err = nullptr;
        GList* items = secret_service_search_sync(svc_, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
        EXPECT_EQ(err, nullptr) << (err ? err->message : "");
        if (err) g_error_free(err);
        g_hash_table_unref(attrs);
        return items;
    }

    std::size_t count(const char* entry) {
        GList* items = search(entry);
        const std::size_t n = g_list_length(items);
        g_list_free_full(items, g_object_unref);
        return n;
    }

    // Removes every item of ours.
    void clear() {
        // The null entry widens the search to whatever carries our service attribute. Items of
        // other services are left alone, so a test that creates one has to delete it itself.
        GList* items = search(nullptr);
        for (GList* l = items; l; l = l->next) {
            GError* err = nullptr;
            secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err);
            EXPECT_EQ(err, nullptr) << (err ? err->message : "");
            if (err) g_error_free(err);
        }
        // The references are dropped after the loop, because the loop still walks the list and
        // uses its items.
        g_list_free_full(items, g_object_unref);
    }

    void lock_default() {
        SecretCollection* c = default_collection();
        ASSERT_NE(c, nullptr);
        // The list does not take a reference of its own. Freeing it releases the nodes alone, and
        // the collection is released separately.
        GList* objects = g_list_append(nullptr, c);
        GError* err = nullptr;
        secret_service_lock_sync(svc_, objects, nullptr, nullptr, &err);
        EXPECT_EQ(err, nullptr) << (err ? err->message : "");
        if (err) g_error_free(err);
        g_list_free(objects);
        g_object_unref(c);
    }

    // An unlock that would need the user's password: it must reach the prompter.
    void try_unlock_default() {
        SecretCollection* c = default_collection();
        ASSERT_NE(c, nullptr);
        GList* objects = g_list_append(nullptr, c);
        GError* err = nullptr;
        secret_service_unlock_sync(svc_, objects, nullptr, nullptr, &err);
        // The outcome is ignored on purpose: the caller looks at whether the prompter was asked,
        // not at whether the unlock worked.
        if (err) g_error_free(err);
        g_list_free(objects);
        g_object_unref(c);
    }

private:
    SecretService* svc_ = nullptr;
};

// Each suite belongs to one mode of run_with_keyring.sh.
class ModeTest : public ::testing::Test {
protected:
    // Skipping or failing here returns from this function alone, so a SetUp with more work to do
    // must test IsSkipped() and HasFatalFailure() before going on.
    void require_mode(const char* wanted) {
        const char* mode = std::getenv("VELMORA_KEYRING_TEST");
        // This check comes first so that a plain run of the test program does not touch the user's
        // real keyring.
        if (!mode) GTEST_SKIP() << "needs run_with_keyring.sh (a private keyring); not run against the user's";
        if (std::string_view(mode) != wanted) GTEST_SKIP() << "runs in mode " << wanted;
        // A prompt left in the log by an earlier test would otherwise be blamed on this one.
        ASSERT_EQ(prompt_log(), "");
    }
    // Applies to every suite derived from this class, so a test that provokes a prompt on purpose
    // has to remove the log before it ends.
    void TearDown() override { EXPECT_EQ(prompt_log(), "") << "a code path asked for a keyring prompt"; }

    // Lies apart from the default config location, so the migration tests have to pass this path
    // explicitly.
    fs::path config_file() const { return fs::path(std::getenv("HOME")) / "migrate" / "config.toml"; }

    // Calls the loader without an interaction argument, which is the form that must not prompt;
    // the variant below allows it.
    static std::string load_error() {
        auto r = load_credentials();
        return r ? "(loaded)" : r.error().to_string();
    }
    static std::string load_error_prompting() {
        auto r = load_credentials(Interaction::AllowPrompt);
        return r ? "(loaded)" : r.error().to_string();
    }
};

// ---- an unlocked keyring ------------------------------------------------------

class Keyring : public ModeTest {
protected:
    void SetUp() override {
        require_mode("keyring");
        // Without this return, a skipped test would still connect and delete velmora's items from
        // whatever keyring is reachable.
        if (IsSkipped() || HasFatalFailure()) return;
        service_.emplace();
        service_->clear();
    }
    // Optional because constructing a Service connects immediately, which must wait until the mode
    // has been checked.
    std::optional<Service> service_;
};

TEST_F(Keyring, SavedPairLoadsBackAndASecondSaveReplacesIt) {
    ASSERT_TRUE(save_credentials("trader", "first secret"));
    auto first = load_credentials();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->username, "trader");
    EXPECT_EQ(first->password, "first secret");

    // The literals are split so that a hex escape ends where intended: in "\xa4der2" the letters d
    // and e would be read as further hex digits. The explicit length lets the password contain a
    // zero byte; built from the pointer alone, the string would end at "ss".
    ASSERT_TRUE(save_credentials("tr\xc3\xa4""der2", std::string("p\xe2\x82\xac" "ss\0word", 10)));
    auto second = load_credentials();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->username, "tr\xc3\xa4""der2");
    EXPECT_EQ(second->password, std::string("p\xe2\x82\xac" "ss\0word", 10));

    // Replaced in place, not added next to the old items.
    EXPECT_EQ(service_->count("username"), 1u);
    EXPECT_EQ(service_->count("password"), 1u);
}

TEST_F(Keyring, EmptyKeyringReportsNoEntryWithTheHint) {
    EXPECT_EQ(load_error(), "config error: Failed to load credentials: No matching entry found in secure storage — " +
                                kNoEntryHint);
    // Getting an entry succeeds with nothing stored. The absence shows up when the entry is read
    // or deleted, and both report NoEntry.
    auto entry = get_entry("password");
    ASSERT_TRUE(entry);
    auto pw = entry->get_password();
    ASSERT_FALSE(pw);
    EXPECT_EQ(pw.error().kind, KeyringError::Kind::NoEntry);
    EXPECT_EQ(entry->delete_credential().error().kind, KeyringError::Kind::NoEntry);
}

TEST_F(Keyring, OnlyTheUserNameStoredFailsOnThePassword) {
    ASSERT_TRUE(get_entry("username")->set_password("trader"));
    // A failure on the second read has its own wording and carries no hint, unlike a failure on
    // the user name.
    EXPECT_EQ(load_error(), "config error: Failed to load password from keyring: No matching entry found in secure storage");
}

TEST_F(Keyring, SecretThatIsNotUtf8IsRefused) {
    service_->plant("username", "\xff\xfe\x80");
    service_->plant("password", "fine");
    EXPECT_EQ(load_error(), "config error: Failed to load credentials: Data is not UTF-8 encoded — " + kOtherHint);

    // Needed because plant() does not replace: a second "username" item would give the error for
    // several matches instead of the one for bad encoding.
    service_->clear();
    service_->plant("username", "trader");
    // 0xC3 announces a second byte that does not follow. This is the password's turn, as the user
    // name is now valid.
    service_->plant("password", "bad \xc3");
    EXPECT_EQ(load_error(), "config error: Failed to load password from keyring: Data is not UTF-8 encoded");
}

TEST_F(Keyring, SeveralMatchingItemsAreNeitherReadNorOverwritten) {
    // The two items differ in their "copy" attribute, so they exist side by side while both match
    // the product's lookup.
    service_->plant("username", "one", "1");
    service_->plant("username", "two", "2");
    const std::string err = load_error();
    // The message lists the matches by object path, which starts with a slash, so the user can
    // find them without any secret being shown.
    EXPECT_THAT(err, StartsWith("config error: Failed to load credentials: Entry is matched by 2 credentials: /"));
    EXPECT_THAT(err, HasSubstr(", /"));
    EXPECT_THAT(err, ::testing::EndsWith(" — " + kOtherHint));
    // Neither secret leaks into the text.
    EXPECT_THAT(err, ::testing::Not(HasSubstr("one")));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("two")));

    auto saved = save_credentials("trader", "pw");
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().to_string(),
                StartsWith("config error: Failed to save username to keyring: Entry is matched by 2 credentials: "));
    // Both planted items are still there: the save neither picked one to overwrite nor added a
    // third.
    EXPECT_EQ(service_->count("username"), 2u);
    EXPECT_EQ(service_->count("password"), 0u);  // step 1 failed: nothing else written
}

TEST_F(Keyring, EntriesNeedANameAndTheirOwnAttributes) {
    auto bad = get_entry("");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Attribute user is invalid: cannot be empty");

    // Items of another program with other attributes are not ours.
    ASSERT_TRUE(save_credentials("trader", "pw"));
    EXPECT_EQ(service_->count("username"), 1u);
    // The entry name is the same as ours and just the service differs, so this shows that the
    // service attribute takes part in the match.
    auto other = make_entry("another-app", "username");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->get_password().error().kind, KeyringError::Kind::NoEntry);
    ASSERT_TRUE(other->set_password("theirs"));
    EXPECT_EQ(load_credentials()->username, "trader");
    EXPECT_EQ(*other->get_password(), "theirs");
    // clear() searches for our service alone, so this item would otherwise stay in the keyring for
    // later tests.
    ASSERT_TRUE(other->delete_credential());
}

TEST_F(Keyring, StartupMovesPlainCredentialsIntoTheStore) {
    const std::string original = R"(theme = "metal"
[broker]
base_url = "https://dx.example"
username = "trader"
password = "s3cret"
[account]
id = "ACC"
)";
    spit(config_file(), original);
    auto cfg = load_config_at_startup(config_file());
    // The load still returns the full configuration, although the file is rewritten during the
    // same call.
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->broker.base_url, "https://dx.example");
    EXPECT_EQ(cfg->account.id, "ACC");
    EXPECT_EQ(cfg->theme, "metal");

    const std::string rewritten = slurp(config_file());
    EXPECT_THAT(rewritten, ::testing::Not(HasSubstr("username")));
    EXPECT_THAT(rewritten, ::testing::Not(HasSubstr("password")));
    EXPECT_THAT(rewritten, ::testing::Not(HasSubstr("s3cret")));
    auto reread = Config::load_from(config_file());
    ASSERT_TRUE(reread);
    // What was returned at start-up has to equal what the rewritten file now holds, so the move
    // must not lose or alter a setting.
    EXPECT_EQ(*reread, *cfg);

    auto stored = load_credentials();
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->username, "trader");
    EXPECT_EQ(stored->password, "s3cret");

    // An empty password moves nothing: the store and the file stay as they are.
    const std::string partial = "[broker]\nbase_url = \"\"\nusername = \"other\"\npassword = \"\"\n";
    spit(config_file(), partial);
    ASSERT_TRUE(load_config_at_startup(config_file()));
    EXPECT_EQ(slurp(config_file()), partial);
    // Had the half-filled pair been stored, this would read "other".
    EXPECT_EQ(load_credentials()->username, "trader");
}

// ---- a locked keyring: errors, never a prompt ----------------------------------

class LockedKeyring : public ModeTest {
protected:
    void SetUp() override { require_mode("keyring"); }
};

TEST_F(LockedKeyring, OperationsFailWithoutAskingForAPassword) {
    // Created in the body, which does not run if SetUp skipped the test, so no optional member is
    // needed here.
    Service service;
    service.clear();
    ASSERT_TRUE(save_credentials("trader", "pw"));
    // The pair has to be saved first, while the collection is still open. The test does not make
    // sure the keyring is open again at the end, so tests that need it open in this mode belong
    // before this one.
    service.lock_default();

    const std::string locked = "Platform secure storage failure: the keyring is locked";
    EXPECT_THAT(load_error(), StartsWith("config error: Failed to load credentials: " + locked));
    EXPECT_THAT(load_error(), ::testing::EndsWith(" — " + kOtherHint));
    auto replace = save_credentials("trader", "new");
    ASSERT_FALSE(replace);
    EXPECT_THAT(replace.error().to_string(), StartsWith("config error: Failed to save username to keyring: " + locked));
    // A new item would go into the locked collection.
    auto create = make_entry("velmora", "fresh-entry")->set_password("x");
    // Covers the other write path: the save above meets an existing item that is locked, while
    // this entry has no item yet and fails on the collection.
    ASSERT_FALSE(create);
    EXPECT_THAT(create.error().to_string(), StartsWith(locked));
    EXPECT_EQ(prompt_log(), "");

    // The prompt detection itself works: a real unlock request is recorded.
    service.try_unlock_default();
    // Without this cross-check, an empty log could just as well mean that prompts are not being
    // recorded.
    EXPECT_THAT(prompt_log(), HasSubstr("prompt requested"));
    // TearDown expects an empty log, so the prompt provoked on purpose has to be cleared away.
    fs::remove(std::getenv("VELMORA_PROMPT_LOG"));
}

// ---- a locked keyring with a prompter that answers --------------------------------

using test::PromptedKeyring;

class PromptedUnlock : public ModeTest {
protected:
    // Runs once before the first test's SetUp, so the mode has not been checked yet and has to be
    // tested here as well. In other modes the prompter keyring is not started.
    static void SetUpTestSuite() {
        if (const char* mode = std::getenv("VELMORA_KEYRING_TEST"); mode && std::string_view(mode) == "prompter")
            start_error_ = PromptedKeyring::start();
    }
    static void TearDownTestSuite() { PromptedKeyring::stop(); }
    void SetUp() override {
        require_mode("prompter");
        if (IsSkipped() || HasFatalFailure()) return;
        // A start failure is kept as text and reported here, because it happened before any test
        // was running.
        ASSERT_EQ(start_error_, "");
        // The previous test may have ended with the keyring locked, and clear() needs it open to
        // delete items.
        PromptedKeyring::unlock();
        ASSERT_FALSE(PromptedKeyring::locked());
        service_.emplace();
        service_->clear();
    }
    void TearDown() override {
        // This override replaces the base version, so the prompt log check has to be called
        // explicitly.
        ModeTest::TearDown();
        // An answer that was set up but not used means the code did not ask where the test
        // expected it to.
        EXPECT_FALSE(PromptedKeyring::pending()) << "an expected unlock prompt never came";
        EXPECT_EQ(PromptedKeyring::unexpected_prompts(), 0) << "a prompt came that nobody expected";
    }
    std::optional<Service> service_;
    static inline std::string start_error_;
};

TEST_F(PromptedUnlock, CallsThatMayNotPromptLeaveTheKeyringLocked) {
    ASSERT_TRUE(save_credentials("trader", "pw"));
    PromptedKeyring::lock();
    // An answer waits for a prompt: a call that asked for one would take it
    // and unlock the keyring.
    PromptedKeyring::answer();

    EXPECT_THAT(load_error(), StartsWith("config error: Failed to load credentials: Platform secure storage failure: "
                                         "the keyring is locked"));
    // This attempt and the next would both store "new". The load at the end expects "pw", which
    // shows that neither got through.
    EXPECT_FALSE(save_credentials("trader", "new"));
    EXPECT_FALSE(get_entry("password")->set_password("new"));
    // Start-up moves plain credentials only into an open store.
    const std::string file = "[broker]\nbase_url = \"b\"\nusername = \"other\"\npassword = \"s3cret\"\n";
    spit(config_file(), file);
    // The store refuses the move, yet loading still succeeds and the file keeps its credentials,
    // so they are not lost.
    ASSERT_TRUE(load_config_at_startup(config_file()));
    EXPECT_EQ(slurp(config_file()), file);

    // The answer set up earlier has not been used, which proves that none of the calls above asked
    // for a prompt.
    EXPECT_TRUE(PromptedKeyring::pending());
    EXPECT_TRUE(PromptedKeyring::locked());

    // The same load, allowed to prompt, takes the answer.
    auto loaded = load_credentials(Interaction::AllowPrompt);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->username, "trader");
    // This load takes the answer that was waiting since the start of the test, so no second one is
    // set up.
    EXPECT_EQ(loaded->password, "pw");
    EXPECT_FALSE(PromptedKeyring::locked());
}

TEST_F(PromptedUnlock, AnAnsweredPromptLetsReadsAndWritesThrough) {
    // Nothing stored yet: the new items go into the locked collection.
    PromptedKeyring::lock();
    // One answer is set up for a save that writes two items. A second prompt for the password
    // would be unexpected and fail in TearDown.
    PromptedKeyring::answer();
    ASSERT_TRUE(save_credentials("trader", "first", Interaction::AllowPrompt));
    EXPECT_FALSE(PromptedKeyring::pending());

    // Existing items are replaced.
    PromptedKeyring::lock();
    PromptedKeyring::answer();
    ASSERT_TRUE(save_credentials("trader2", "second", Interaction::AllowPrompt));
    EXPECT_FALSE(PromptedKeyring::pending());
    EXPECT_EQ(service_->count("username"), 1u);

    PromptedKeyring::lock();
    PromptedKeyring::answer();
    auto loaded = load_credentials(Interaction::AllowPrompt);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->username, "trader2");
    // As with saving, a single answer has to cover both reads.
    EXPECT_EQ(loaded->password, "second");

    // An open keyring needs no prompt.
    EXPECT_TRUE(load_credentials(Interaction::AllowPrompt));
}

TEST_F(PromptedUnlock, ADismissedPromptIsAClearErrorAndChangesNothing) {
    ASSERT_TRUE(save_credentials("trader", "hunter2-secret"));
    PromptedKeyring::lock();
    const std::string still_locked =
        "Platform secure storage failure: the keyring is still locked: the unlock prompt was dismissed or could "
        "not be shown";

    // Each dismissal covers one prompt, so it is set up again before the next call.
    PromptedKeyring::dismiss();
    EXPECT_EQ(load_error_prompting(),
              "config error: Failed to load credentials: " + still_locked + " — " + kOtherHint);
    PromptedKeyring::dismiss();
    auto saved = save_credentials("other", "new-secret", Interaction::AllowPrompt);
    ASSERT_FALSE(saved);
    // The save stops at the user name, its first step, so the password is not attempted and no
    // second prompt appears.
    EXPECT_EQ(saved.error().to_string(), "config error: Failed to save username to keyring: " + still_locked);
    EXPECT_TRUE(PromptedKeyring::locked());

    PromptedKeyring::answer();
    auto loaded = load_credentials(Interaction::AllowPrompt);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // Reading the first pair back shows that the refused save changed neither value.
    EXPECT_EQ(loaded->username, "trader");
    EXPECT_EQ(loaded->password, "hunter2-secret");
}

// ---- a Secret Service without a default collection ------------------------------

class NoDefaultCollection : public ModeTest {
protected:
    void SetUp() override { require_mode("no-default"); }
};

TEST_F(NoDefaultCollection, SavingReportsItInsteadOfCreatingOne) {
    // Searching works without a default collection and simply finds nothing, so the user gets the
    // hint for an empty store. Saving fails instead, because a new item needs a collection to go
    // into.
    EXPECT_EQ(load_error(), "config error: Failed to load credentials: No matching entry found in secure storage — " +
                                kNoEntryHint);
    auto r = save_credentials("trader", "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "config error: Failed to save username to keyring: Couldn't access platform secure storage: the Secret "
              "Service has no default collection (create or unlock a login keyring)");
}

// ---- a bus without a Secret Service, and no bus at all ------------------------------

class NoSecretService : public ModeTest {
protected:
    void SetUp() override { require_mode("no-service"); }
};

TEST_F(NoSecretService, EveryOperationReportsNoStorageAccess) {
    const std::string err = load_error();
    EXPECT_THAT(err, StartsWith("config error: Failed to load credentials: Couldn't access platform secure storage: "));
    // This is the bus name of the Secret Service. The rest of that passage is left open, and just
    // the start and the end of the message are fixed.
    EXPECT_THAT(err, HasSubstr("org.freedesktop.secrets"));
    EXPECT_THAT(err, ::testing::EndsWith(" — " + kNoBackendHint));

    auto saved = save_credentials("trader", "pw");
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().to_string(),
                StartsWith("config error: Failed to save username to keyring: Couldn't access platform secure storage: "));
}

TEST_F(NoSecretService, StartupKeepsTheFileWhenTheStoreRefuses) {
    // Both values are non-empty, so the move is really attempted and fails at the store, unlike
    // the half-filled pairs, which are not tried.
    const std::string original = "[broker]\nbase_url = \"b\"\nusername = \"trader\"\npassword = \"s3cret\"\n";
    spit(config_file(), original);
    ::testing::internal::CaptureStderr();
    auto cfg = load_config_at_startup(config_file());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->broker.base_url, "b");
    // The credentials may leave the file once the store has accepted them. Here it did not, so the
    // file remains their one copy and must be unchanged.
    EXPECT_EQ(slurp(config_file()), original);
}

class NoSessionBus : public ModeTest {
protected:
    void SetUp() override { require_mode("no-bus"); }
};

TEST_F(NoSessionBus, LoadReportsNoStorageAccessWithTheHint) {
    const std::string err = load_error();
    EXPECT_THAT(err, StartsWith("config error: Failed to load credentials: Couldn't access platform secure storage: "));
    // An unreachable bus gets the same hint as a bus without the service, since either way no
    // storage can be used. The detail in between is not checked.
    EXPECT_THAT(err, ::testing::EndsWith(" — " + kNoBackendHint));
}

}  // namespace
}  // namespace velmora
