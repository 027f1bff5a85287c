#pragma once
// Broker user name and password in the desktop's Secret Service keyring.
//
// Two items of the default collection, found by the attributes
// service = "velmora", username = <entry name>, target = "default".
// No state is kept: every operation connects and looks the entries up anew.
// By default no call ever asks for a prompt: a locked keyring or a missing
// default collection is reported as an error instead. Interaction::AllowPrompt
// lets the Secret Service ask the user to unlock a locked keyring; a missing
// default collection is never created.

#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velmora {

inline constexpr std::string_view kCredentialService = "velmora";
inline constexpr std::string_view kUsernameEntry = "username";
inline constexpr std::string_view kPasswordEntry = "password";

// Why a keyring operation failed. `to_string` gives the user-facing text.
struct KeyringError {
    enum class Kind {
        PlatformFailure,   // detail: the D-Bus / library error text
        NoStorageAccess,   // detail: the D-Bus / library error text
        NoEntry,
        BadEncoding,
        TooLong,           // detail: attribute name; limit: its maximum length
        Invalid,           // detail: attribute name; reason: why
        Ambiguous,         // count: number of matching items; detail: their paths
    };
    Kind kind = Kind::PlatformFailure;
    std::string detail;
    std::string reason;
    std::size_t count = 0;

    std::string to_string() const;
    bool operator==(const KeyringError&) const = default;
};

// Whether an operation may let the Secret Service ask the user to unlock a
// locked keyring. Only explicit user actions pass AllowPrompt (connect,
// opening or saving the settings): anything else would pop a dialog up
// unasked, and a real unlock dialog blocks its caller until the user answers.
enum class Interaction { Never, AllowPrompt };

template <class T>
using KeyringResult = std::expected<T, KeyringError>;

// One keyring entry: (service, entry name).
class CredentialEntry {
public:
    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

    // The stored secret as UTF-8 text.
    KeyringResult<std::string> get_password(Interaction interaction = Interaction::Never) const;
    // Creates the item in the default collection or replaces its secret.
    KeyringResult<void> set_password(std::string_view password,
                                     Interaction interaction = Interaction::Never) const;
    // Removes the item (NoEntry when there is none).
    KeyringResult<void> delete_credential() const;

private:
    friend KeyringResult<CredentialEntry> make_entry(std::string_view, std::string_view);
    CredentialEntry(std::string service, std::string user)
        : service_(std::move(service)), user_(std::move(user)) {}
    std::string service_;
    std::string user_;
};

// Validates the attributes and builds the entry (no keyring access yet).
KeyringResult<CredentialEntry> make_entry(std::string_view service, std::string_view user);

// The entry (service "velmora", `name`).
KeyringResult<CredentialEntry> get_entry(std::string_view name);

struct Credentials {
    std::string username;
    std::string password;
};

// Reads both entries. Errors are configuration errors with the user-facing texts.
Result<Credentials> load_credentials(Interaction interaction = Interaction::Never);
// Stores the user name, then the password.
Result<void> save_credentials(std::string_view username, std::string_view password,
                              Interaction interaction = Interaction::Never);

}  // namespace velmora
