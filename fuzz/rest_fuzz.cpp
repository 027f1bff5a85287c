// libFuzzer target: one REST answer body through every reader of the
// platform's REST answers (login, suggestions, instrument info, pre-check,
// short-locate acknowledgements). None may crash, whatever the server sends.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dxtrade/rest_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)velmora::dxtrade::read_login_answer(body);
    (void)velmora::dxtrade::read_suggestions(body);
    (void)velmora::dxtrade::read_instrument_info(body);
    (void)velmora::dxtrade::pre_check_line(200, body);
    (void)velmora::dxtrade::sls_rejected_reason(body);
    (void)velmora::dxtrade::parse_sls_error(body, "Short locate for X");
    return 0;
}
