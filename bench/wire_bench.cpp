// Wire benchmark: our parse (get_head_method + process_soap_head) and frame
// (save_to_sendbuf) of typical CWMP traffic against Mini-XML's own load and
// save of the same documents. The measured work sits in the four
// wire_bench_* functions so that callgrind can collect exactly them
// (--toggle-collect); building the trees is outside them for both sides.
//
//   wire_bench ours|mxml [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "runtime/text.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "soap/soaparser.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "transport/httpgen.h"

namespace {

// A GetParameterValues request as ACSs send it: pretty-printed, with a SOAP
// header, five names, inside the HTTP reply.
const char kRequestBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soap-env:Envelope xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
    "    xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
    "    xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    "    xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n"
    "  <soap-env:Header>\n"
    "    <cwmp:ID soap-env:mustUnderstand=\"1\">1693d0b8a1c</cwmp:ID>\n"
    "  </soap-env:Header>\n"
    "  <soap-env:Body>\n"
    "    <cwmp:GetParameterValues>\n"
    "      <ParameterNames soap-enc:arrayType=\"xsd:string[5]\">\n"
    "        <string>InternetGatewayDevice.DeviceInfo.SoftwareVersion</string>\n"
    "        <string>InternetGatewayDevice.DeviceInfo.UpTime</string>\n"
    "        <string>InternetGatewayDevice.ManagementServer.ConnectionRequestURL</string>\n"
    "        <string>InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID</string>\n"
    "        <string>InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress</string>\n"
    "      </ParameterNames>\n"
    "    </cwmp:GetParameterValues>\n"
    "  </soap-env:Body>\n"
    "</soap-env:Envelope>\n";

// The session whose messages are parsed and framed (no connection).
Session &bench_session()
{
    static AcsAuth auth;
    static Session s(auth);
    return s;
}

// Builds a GetParameterValuesResponse of about 30 KB serialised in out.
void build_response(SoapOut &out)
{
    out.have_soap_head = 1;
    copy_text(out.header_id_val, "1693d0b8a1c");
    gen_xml_header(out);
    mxml_node_t *method = gen_soap_frame(out, "GetParameterValuesResponse");
    mxml_node_t *list = mxmlNewElement(method, "ParameterList");
    const int n = 145;
    char attr[32];
    snprintf(attr, sizeof attr, "cwmp:ParameterValueStruct[%d]", n);
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", attr);
    for (int i = 0; i < n; i++) {
        mxml_node_t *pvs = mxmlNewElement(list, "ParameterValueStruct");
        char name[128];
        snprintf(name, sizeof name, "InternetGatewayDevice.LANDevice.1.WLANConfiguration.%d.PreSharedKey.%d.Setting", i / 10 + 1,
                 i % 10 + 1);
        mxmlNewOpaque(mxmlNewElement(pvs, "Name"), name);
        mxml_node_t *value = mxmlNewElement(pvs, "Value");
        mxmlElementSetAttr(value, "xsi:type", "xsd:string");
        mxmlNewOpaque(value, "value-0123456789 & <x>");
    }
}

volatile long sink;

} // namespace

extern "C" {

__attribute__((noinline)) void wire_bench_ours_parse(Session &s, char *text)
{
    if (parse_http_header(s.http, text) == HTTP_OK && get_head_method(s.in, text) == 0)
        process_soap_head(s.in, s.out, s.in.p.header);
    if (!s.in.p.method)
        abort(); // the request must have been understood
    s.in.drop();
}

// The agent's send buffer; its data area stays mapped across iterations.
static qbuf frame_buf{};

__attribute__((noinline)) void wire_bench_ours_frame(Session &s)
{
    sink = sink + save_to_sendbuf(s.http, s.out, &frame_buf); // frees the tree
}

__attribute__((noinline)) void wire_bench_mxml_parse(const char *text)
{
    mxml_node_t *t = mxmlLoadString(nullptr, text, MXML_OPAQUE_CALLBACK);
    sink = sink + (t != nullptr);
    mxmlDelete(t);
}

__attribute__((noinline)) void wire_bench_mxml_frame(mxml_node_t *tree, char *buf)
{
    sink = sink + mxmlSaveString(tree, buf, QBUF_DATA_SIZE, MXML_NO_CALLBACK);
    mxmlDelete(tree);
}

} // extern "C"

int main(int argc, char **argv)
{
    if (argc < 2 || (strcmp(argv[1], "ours") != 0 && strcmp(argv[1], "mxml") != 0)) {
        fprintf(stderr, "usage: %s ours|mxml [iterations]\n", argv[0]);
        return 2;
    }
    const bool ours = strcmp(argv[1], "ours") == 0;
    const int iterations = argc > 2 ? atoi(argv[2]) : 20;
    log_settings.level = 0; // framing logs the message at debug level; not measured
    mxmlSetWrapMargin(0);
    Session &s = bench_session();
    copy_text(s.http.target.acs_path, "/ACS/receiver");
    copy_text(s.http.target.acs_ip, "192.0.2.10");

    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                              std::to_string(strlen(kRequestBody)) + "\r\n\r\n" + kRequestBody;
    std::vector<char> text(QBUF_DATA_SIZE);
    std::vector<char> out(QBUF_DATA_SIZE);
    long frame_len = 0;

    using Clock = std::chrono::steady_clock;
    Clock::duration parse_time{}, frame_time{};
    for (int i = 0; i < iterations; i++) {
        // The agent parses the reply in its receive buffer, in place.
        copy_text(text.data(), text.size(), ours ? reply.c_str() : kRequestBody);
        auto t0 = Clock::now();
        if (ours)
            wire_bench_ours_parse(s, text.data());
        else
            wire_bench_mxml_parse(text.data());
        auto t1 = Clock::now();

        build_response(s.out);
        auto t2 = Clock::now();
        if (ours)
            wire_bench_ours_frame(s);
        else
            wire_bench_mxml_frame(s.out.release(), out.data());
        auto t3 = Clock::now();
        parse_time += t1 - t0;
        frame_time += t3 - t2;
        frame_len = static_cast<long>(strlen(ours ? frame_buf.data : out.data()));
    }
    using us = std::chrono::microseconds;
    printf("%s: %d iterations, message %ld bytes; parse %.1f us, frame %.1f us per iteration (wall clock)\n",
           argv[1], iterations, frame_len,
           static_cast<double>(std::chrono::duration_cast<us>(parse_time).count()) / iterations,
           static_cast<double>(std::chrono::duration_cast<us>(frame_time).count()) / iterations);
    return 0;
}
