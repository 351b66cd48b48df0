// Fuzzes incoming envelope parsing: filter, the XML load, the envelope walk
// and the SOAP header fields, on one buffer's worth of hostile text.
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "soap/soapgen.h"
#include "soap/soaparser.h"
#include "tests/wire/wire_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet();
    std::string text = fuzz_text(data, size);
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');

    WireSession w;
    if (w.get_head_method(buf.data()) == 0) {
        w.process_soap_head(w.p.header);
        if (!memchr(w.header_id_val, 0, sizeof w.header_id_val))
            __builtin_trap();
    }
    return 0;
}
