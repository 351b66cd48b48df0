// Fuzzes incoming envelope parsing: filter, the XML load, the envelope walk
// and the SOAP header fields, on one buffer's worth of hostile text.
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "soap/soapgen.h"
#include "soap/soaparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet();
    std::string text = fuzz_text(data, size);
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');

    xmltop = nullptr;
    if (get_head_method(buf.data()) == 0) {
        process_soap_head(p.header);
        if (!memchr(header_id_val, 0, sizeof header_id_val))
            __builtin_trap();
    }
    if (xmltop)
        mxmlDelete(xmltop);
    xmltop = nullptr;
    return 0;
}
