#pragma once

// What the DXtrade front writes on the wire: the Atmosphere framing of the
// push channel and the JSON of every message kind and REST answer, built from
// the market engine's records. Pure functions; no state, no I/O.
//
// Push frames use the Atmosphere "track message size" form: the message's
// length in characters (UTF-16 units, as the JavaScript side counts), a bar,
// the message. Each envelope is {"type":..,"accountId":..,"body":..}.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/market.hpp"

namespace velmora::sim::dxtrade {

using Json = nlohmann::ordered_json;

// ---- framing ----

// Length of a UTF-8 text in UTF-16 code units.
std::size_t utf16_length(std::string_view utf8);
// "<len>|<message>".
std::string frame(std::string_view message);
// The first frame of a channel: tracking id, heartbeat interval (ms) and padding.
std::string handshake_frame(const std::string& tracking_id, std::int64_t heartbeat_ms);
// The server's heartbeat: the padding character as a message.
std::string heartbeat_frame();
// One envelope, framed. `account` empty gives a null accountId.
std::string envelope(std::string_view type, const std::string& account, Json body);

// ---- records ----

Json account_json(const Account& a);
Json accounts_body(const std::vector<Account>& all, const std::string& current);
Json metrics_body(const AccountMetrics& m);
Json instrument_json(const Instrument& i);
Json order_json(const Order& o, const Instrument* instrument, const std::string& position_effect);
Json position_json(const Position& p, const std::string& position_code, const std::string& user);
Json quote_json(const Quote& q);
Json trade_json(const Quote& q, bool up_tick);
Json summary_json(const Instrument& i, double day_open, double day_high, double day_low);
// One book (ORDER: one entry per market maker; COMPOSITE_REGIONAL: one per level).
Json ladder_book(const Depth& d, const std::string& model);
Json time_and_sale_json(const std::string& symbol, const std::vector<Print>& prints);
// A TRADE_LOG item of a MESSAGE body for a rejected order.
Json rejection_message(const Order& o, const std::string& order_code, std::int64_t now_ms);
// One SHORT_LOCATE_ORDER element (a declined locate has no state of this form).
Json locate_order_json(const Locate& l);
// The SHORT_LOCATE_UPDATE body announcing a decline.
Json locate_declined_json(const Locate& l);
Json suggest_json(const Instrument& i);

// Wire texts of the order fields.
std::string order_status_text(OrderState s);
std::string order_type_text(OrderType t);
std::string tif_text(TimeInForce t);
std::string order_code(OrderId id);
std::string locate_state_text(LocateState s);

// A whole number as a JSON integer, anything else as a number.
Json number(double v);
// Prices rounded to the engine's precision so they print short.
double price(double v);

// An error answer of the REST interface.
std::string error_body(std::string_view code, std::string_view description);

}  // namespace velmora::sim::dxtrade
