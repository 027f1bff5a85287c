/*
 * Stores and fetches secrets through libsecret's blocking calls, one keyring item per entry name.
 * load_credentials and save_credentials go through read_entry and write_entry, which validate the
 * name into a CredentialEntry and then run one operation on it. Each operation opens its own
 * connection, searches by attributes, decides between zero, one and several matches, and deals
 * with a lock before it touches the item. Failures travel up as KeyringError values and turn into
 * configuration errors with readable text in the two outermost functions. Without
 * VELMORA_SECRET_SERVICE the same operations return a fixed NoStorageAccess error, so callers need
 * no conditional code.
 */
#include "credentials.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "debug.hpp"

#if VELMORA_SECRET_SERVICE
#include <libsecret/secret.h>
#endif

namespace velmora {

// Which fields matter depends on the kind: TooLong and Ambiguous print count as well as detail,
// Invalid adds reason, and NoEntry and BadEncoding ignore them all.
std::string KeyringError::to_string() const {
    switch (kind) {
        case Kind::PlatformFailure: return fmt::format("Platform secure storage failure: {}", detail);
        case Kind::NoStorageAccess: return fmt::format("Couldn't access platform secure storage: {}", detail);
        case Kind::NoEntry: return "No matching entry found in secure storage";
        case Kind::BadEncoding: return "Data is not UTF-8 encoded";
        case Kind::TooLong:
            return fmt::format("Attribute '{}' is longer than platform limit of {} chars", detail, count);
        case Kind::Invalid: return fmt::format("Attribute {} is invalid: {}", detail, reason);
        case Kind::Ambiguous: return fmt::format("Entry is matched by {} credentials: {}", count, detail);
    }
    // Reached only if kind holds a value outside the enumerators; the switch has no default, so a
    // compiler can warn when a new kind is left out.
    return detail;
}

namespace {

// Leaves reason empty and count at 0; the makers of Invalid and Ambiguous errors fill those in
// afterwards.
KeyringError keyring_error(KeyringError::Kind kind, std::string detail = {}) {
    KeyringError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

// Secret Service strings are D-Bus strings, which must be UTF-8 without NUL.
bool valid_attribute_text(std::string_view s) {
    // NUL is tested separately because the attributes are later passed on as C strings: "ab\0cd"
    // would be cut to "ab" and could match another entry.
    return s.find('\0') == std::string_view::npos && is_valid_utf8(s);
}

}  // namespace

// Checks run in a fixed order and the first failure wins, emptiness before encoding. For example,
// service "velmora" with an empty user gives "Attribute user is invalid: cannot be empty".
KeyringResult<CredentialEntry> make_entry(std::string_view service, std::string_view user) {
    auto invalid = [](std::string name, std::string reason) {
        KeyringError e = keyring_error(KeyringError::Kind::Invalid, std::move(name));
        e.reason = std::move(reason);
        return std::unexpected(std::move(e));
    };
    if (service.empty()) return invalid("service", "cannot be empty");
    if (user.empty()) return invalid("user", "cannot be empty");
    if (!valid_attribute_text(service)) return invalid("service", "must be UTF-8 text without NUL");
    if (!valid_attribute_text(user)) return invalid("user", "must be UTF-8 text without NUL");
    // Copies both views, so the entry does not depend on the caller's buffers.
    return CredentialEntry(std::string(service), std::string(user));
}

KeyringResult<CredentialEntry> get_entry(std::string_view name) { return make_entry(kCredentialService, name); }

#if VELMORA_SECRET_SERVICE

namespace {

// Drops exactly one reference, so a GPtr must be given a reference the caller owns, not a borrowed
// pointer. unique_ptr skips the deleter for null, which lets failed calls be wrapped directly.
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Dropping the last reference also frees the keys and values, through the free functions the table
// was created with.
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Owns the list nodes and one reference on each item, hence no copying: two owners would release
// them twice. A null list is a valid empty one, with size 0 and nothing to free.
struct ItemList {
    GList* list = nullptr;
    ItemList() = default;
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
    std::size_t size() const { return g_list_length(list); }
    // Needs a non-empty list, since it dereferences the head; callers check size() first. The
    // pointer is borrowed and lives as long as this ItemList.
    SecretItem* first() const { return SECRET_ITEM(list->data); }
};

std::string error_text(const GError* e) {
    if (!e) return "unknown error";
    // Remote errors arrive as "GDBus.Error:<name>: <text>"; the text is what a user can read.
    gchar* copy = g_strdup(e->message);
    // A shallow copy with its own message, because stripping edits the error in place and the
    // caller's error must stay unchanged.
    GError tmp = *e;
    tmp.message = copy;
    g_dbus_error_strip_remote_error(&tmp);
    std::string out = tmp.message ? tmp.message : "";
    // Frees tmp.message and not copy: stripping may already have released copy and put a shorter
    // string in its place.
    g_free(tmp.message);
    return out;
}

// Errors that mean the service cannot be reached at all.
bool unreachable(const GError* e) {
    // Error codes are only unique within their domain, so the domain is compared before the code.
    // The pointer must not be null; classify checks that first.
    if (e->domain == G_DBUS_ERROR)
        return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_DISCONNECTED ||
               e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
               e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || e->code == G_DBUS_ERROR_SPAWN_FAILED;
    if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CLOSED;
    return false;
}

// Accepts null, for calls that report failure without setting an error; the result is then
// PlatformFailure with "unknown error". The kind chosen here also decides which advice load_hint
// gives.
KeyringError classify(const GError* e) {
    if (e && unreachable(e)) return keyring_error(KeyringError::Kind::NoStorageAccess, error_text(e));
    return keyring_error(KeyringError::Kind::PlatformFailure, error_text(e));
}

const char kLockedText[] =
    "the keyring is locked; unlock it (for example by logging in to the desktop session) and try again";
// The service reports a cancelled prompt, and one it could not show at all
// (no prompter), the same way: nothing unlocked and no error.
const char kStillLockedText[] = "the keyring is still locked: the unlock prompt was dismissed or could not be shown";

// A connection of our own, so that a restarted keyring daemon is found again
// and nothing is cached between operations.
KeyringResult<GPtr<SecretService>> connect() {
    GError* raw = nullptr;
    // Opens a new service proxy instead of the shared one. SECRET_SERVICE_NONE asks for no session
    // or collections up front; they are set up when an operation needs them.
    SecretService* s =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr err(raw);
    if (!s) {
        // Whatever stops the connection (no bus, no service on it) means there is no storage to use.
        return std::unexpected(keyring_error(KeyringError::Kind::NoStorageAccess,
                                             err ? error_text(err.get()) : "cannot connect"));
    }
    return GPtr<SecretService>(s);
}

// The table frees its keys and values with g_free, so even the literals are duplicated. The
// "username" attribute holds the entry name, not the broker login: the password entry is searched
// as service=velmora, username=password, target=default.
HashPtr search_attributes(const CredentialEntry& entry) {
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(t, g_strdup("service"), g_strdup(entry.service().c_str()));
    g_hash_table_insert(t, g_strdup("username"), g_strdup(entry.user().c_str()));
    g_hash_table_insert(t, g_strdup("target"), g_strdup("default"));
    return HashPtr(t);
}

// Never unlocks: locked matches are returned as they are.
KeyringResult<void> find(SecretService* service, const CredentialEntry& entry, ItemList& out) {
    HashPtr attrs = search_attributes(entry);
    GError* raw = nullptr;
    // SECRET_SEARCH_ALL is what makes duplicates visible; without it just one match would come
    // back. Secrets are not loaded here. The assignment overwrites the pointer without freeing it,
    // so `out` must be a fresh list. No match is a success with an empty list.
    out.list = secret_service_search_sync(service, nullptr, attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return std::unexpected(classify(err.get()));
    return {};
}

// Two matches at /a/1 and /a/2 give count 2 and detail "/a/1, /a/2", so the user can find the
// duplicates.
KeyringError ambiguous(const ItemList& items) {
    std::string paths;
    for (GList* l = items.list; l; l = l->next) {
        if (!paths.empty()) paths += ", ";
        // The path belongs to the proxy and must not be freed.
        const gchar* p = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
        paths += p ? p : "?";
    }
    KeyringError e = keyring_error(KeyringError::Kind::Ambiguous, std::move(paths));
    e.count = items.size();
    return e;
}

// A locked item or collection: an error, or with AllowPrompt the service's
// own unlock prompt (which blocks until the user answers it).
KeyringResult<void> unlock(SecretService* service, gpointer object, Interaction interaction) {
    // Returns before contacting the service, so no prompt can appear under Interaction::Never.
    if (interaction != Interaction::AllowPrompt)
        return std::unexpected(keyring_error(KeyringError::Kind::PlatformFailure, kLockedText));
    GList* objects = g_list_append(nullptr, object);
    GList* unlocked = nullptr;
    GError* raw = nullptr;
    const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &raw);
    // Frees only the nodes, since `object` still belongs to the caller; the unlocked list carries
    // references of its own and is released in full.
    g_list_free(objects);
    g_list_free_full(unlocked, g_object_unref);
    ErrorPtr err(raw);
    // Tested before the count, so that a real D-Bus error is not reported as a dismissed prompt.
    if (err) return std::unexpected(classify(err.get()));
    if (count < 1) return std::unexpected(keyring_error(KeyringError::Kind::PlatformFailure, kStillLockedText));
    return {};
}

// The single stored item of `entry`, unlocked; `items` keeps it alive.
KeyringResult<SecretItem*> the_item(SecretService* service, const CredentialEntry& entry, ItemList& items,
                                    Interaction interaction) {
    if (auto found = find(service, entry, items); !found) return std::unexpected(found.error());
    // Zero matches must be ruled out before first(), and several are refused because nothing tells
    // which one is meant.
    if (items.size() == 0) return std::unexpected(keyring_error(KeyringError::Kind::NoEntry));
    if (items.size() > 1) return std::unexpected(ambiguous(items));
    SecretItem* item = items.first();
    // An item that is already unlocked skips unlock(), so it works under Interaction::Never too.
    if (secret_item_get_locked(item)) {
        if (auto r = unlock(service, item, interaction); !r) return std::unexpected(r.error());
    }
    return item;
}

// The secret as text; it must be UTF-8 (embedded NULs are allowed).
KeyringResult<std::string> to_text(SecretValue* value) {
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    // Built from the reported length, not up to the first NUL, so embedded NULs survive; null
    // bytes give an empty string.
    std::string text(bytes ? bytes : "", bytes ? len : 0);
    if (!is_valid_utf8(text)) return std::unexpected(keyring_error(KeyringError::Kind::BadEncoding));
    return text;
}

}  // namespace

KeyringResult<std::string> CredentialEntry::get_password(Interaction interaction) const {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    // Must stay in scope until the function returns, because the item pointer is borrowed from it.
    ItemList items;
    auto item = the_item(service->get(), *this, items, interaction);
    if (!item) return std::unexpected(item.error());
    GError* raw = nullptr;
    // The search left the secret out, so it has to be fetched here, after unlocking; otherwise the
    // getter below would have no value to return.
    const gboolean ok = secret_item_load_secret_sync(*item, nullptr, &raw);
    ErrorPtr err(raw);
    if (!ok || err) return std::unexpected(classify(err.get()));
    ValuePtr value(secret_item_get_secret(*item));
    if (!value)
        return std::unexpected(keyring_error(KeyringError::Kind::PlatformFailure, "the item returned no secret"));
    return to_text(value.get());
}

// Updates the item when exactly one matches and creates it when none does. That is why it calls
// find() directly: the_item() would turn an absent item into a NoEntry error.
KeyringResult<void> CredentialEntry::set_password(std::string_view password, Interaction interaction) const {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    ItemList items;
    if (auto found = find(service->get(), *this, items); !found) return std::unexpected(found.error());
    if (items.size() > 1) return std::unexpected(ambiguous(items));

    // The explicit length is needed because a string_view need not end in NUL.
    ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    GError* raw = nullptr;

    if (items.size() == 1) {
        SecretItem* item = items.first();
        if (secret_item_get_locked(item)) {
            if (auto r = unlock(service->get(), item, interaction); !r) return std::unexpected(r.error());
        }
        // Replaces the secret only; the item's label and attributes stay as they were.
        const gboolean ok = secret_item_set_secret_sync(item, value.get(), nullptr, &raw);
        ErrorPtr err(raw);
        if (!ok || err) return std::unexpected(classify(err.get()));
        return {};
    }

    // No item yet: create it in the default collection, but never create
    // that collection (creating one asks the user for a password).
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    {
        ErrorPtr err(raw);
        // `raw` is used again for the create call, and GLib expects the error pointer to be null
        // on entry. The block frees any earlier error first.
        raw = nullptr;
        if (err) return std::unexpected(classify(err.get()));
    }
    // Null without an error means that no collection carries the default alias, which is different
    // from a failed call.
    if (!collection)
        return std::unexpected(keyring_error(
            KeyringError::Kind::NoStorageAccess,
            "the Secret Service has no default collection (create or unlock a login keyring)"));
    // The search can come back empty while the collection itself is locked, and a new item can't
    // be stored until it is unlocked.
    if (secret_collection_get_locked(collection.get())) {
        if (auto r = unlock(service->get(), collection.get(), interaction); !r) return std::unexpected(r.error());
    }

    HashPtr attrs = search_attributes(*this);
    // Added after the shared attributes and never searched for, so items lacking "application" are
    // still found.
    g_hash_table_insert(attrs.get(), g_strdup("application"), g_strdup("velmora"));
    const std::string label = fmt::format("{} credential: {}", service_, user_);
    // With REPLACE, an item with the same attributes that appeared since the search is
    // overwritten, not duplicated; a duplicate would make later lookups fail as Ambiguous.
    GPtr<SecretItem> created(secret_item_create_sync(collection.get(), nullptr, attrs.get(), label.c_str(),
                                                     value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
    ErrorPtr err(raw);
    if (!created || err) return std::unexpected(classify(err.get()));
    return {};
}

KeyringResult<void> CredentialEntry::delete_credential() const {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    ItemList items;
    // Deleting takes no Interaction argument and never prompts: a locked item is reported as an
    // error and stays in place.
    auto item = the_item(service->get(), *this, items, Interaction::Never);
    if (!item) return std::unexpected(item.error());
    GError* raw = nullptr;
    const gboolean ok = secret_item_delete_sync(*item, nullptr, &raw);
    ErrorPtr err(raw);
    if (!ok || err) return std::unexpected(classify(err.get()));
    return {};
}

#else  // no Secret Service in this build

namespace {
// NoStorageAccess is chosen so that load_hint answers with its advice about the missing backend
// and the build option.
KeyringError no_backend() {
    return keyring_error(KeyringError::Kind::NoStorageAccess,
                         "this build has no Secret Service support (VELMORA_SECRET_SERVICE=OFF)");
}
}  // namespace

KeyringResult<std::string> CredentialEntry::get_password(Interaction) const { return std::unexpected(no_backend()); }
KeyringResult<void> CredentialEntry::set_password(std::string_view, Interaction) const {
    return std::unexpected(no_backend());
}
KeyringResult<void> CredentialEntry::delete_credential() const { return std::unexpected(no_backend()); }

#endif

namespace {

// Only the two kinds with a specific remedy get their own advice; the others share the general
// one.
std::string load_hint(const KeyringError& e) {
    switch (e.kind) {
        case KeyringError::Kind::NoEntry:
            return "No credentials saved. Open Settings and enter your broker username/password.";
        case KeyringError::Kind::NoStorageAccess:
            return "No keyring backend available. Make sure gnome-keyring-daemon is running and that velmora "
                   "was built with the CMake option VELMORA_SECRET_SERVICE=ON (Secret Service support).";
        default: return "Check that your OS keyring service is running.";
    }
}

// A name that fails validation returns here, before any connection is opened.
KeyringResult<std::string> read_entry(std::string_view name, Interaction interaction) {
    auto entry = get_entry(name);
    if (!entry) return std::unexpected(entry.error());
    return entry->get_password(interaction);
}

KeyringResult<void> write_entry(std::string_view name, std::string_view secret, Interaction interaction) {
    auto entry = get_entry(name);
    if (!entry) return std::unexpected(entry.error());
    return entry->set_password(secret, interaction);
}

}  // namespace

// Reads the user name first and stops at the first failure, so an empty keyring produces the "No
// credentials saved" hint. A failure on the password carries the error text without a hint.
Result<Credentials> load_credentials(Interaction interaction) {
    auto username = read_entry(kUsernameEntry, interaction);
    if (!username)
        return std::unexpected(Error::config(fmt::format("Failed to load credentials: {} — {}",
                                                         username.error().to_string(), load_hint(username.error()))));
    auto password = read_entry(kPasswordEntry, interaction);
    if (!password)
        return std::unexpected(
            Error::config(fmt::format("Failed to load password from keyring: {}", password.error().to_string())));
    return Credentials{std::move(*username), std::move(*password)};
}

// The two writes are independent: if the second fails, the new user name is already stored.
// Calling again is fine, as an existing item is updated in place.
Result<void> save_credentials(std::string_view username, std::string_view password, Interaction interaction) {
    if (auto r = write_entry(kUsernameEntry, username, interaction); !r)
        return std::unexpected(Error::config(fmt::format("Failed to save username to keyring: {}", r.error().to_string())));
    if (auto r = write_entry(kPasswordEntry, password, interaction); !r)
        return std::unexpected(Error::config(fmt::format("Failed to save password to keyring: {}", r.error().to_string())));
    return {};
}

}  // namespace velmora
