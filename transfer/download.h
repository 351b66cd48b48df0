// The Download RPC: its arguments, the fetch of the image from the file
// server, and its completion when the session has ended (the image written
// to flash, the outcome recorded in dl.conf, the reboot).
//
// Every accepted Download is answered with Status 1 (not yet complete):
// the image is written only after the session, so success is known only
// then. The outcome goes to dl.conf (flag 1) before the device restarts and
// reaches the ACS by TransferComplete; dl.conf keeps it until the ACS has
// acknowledged it. A Download that fails while the ACS waits (fetched at
// once: bad URL, refused credentials, not found, too large) is answered
// with its fault instead.
#pragma once

struct Session;

#include <cstdint>
#include <mxml.h>

#include "runtime/handles.h"
#include "transfer/cpe_task_list.h"
#include "transfer/dl_conf.h"

// The image held between the fetch and the flash write.
struct DownloadImage {
    MallocPtr<char> imageptr; // FileSize bytes allocated, dl_len of them received
    int dl_len = 0;
    int imagetype = 0; // from the device's parse function: 1 firmware, 2 web content, 3 configuration
};

// The trf_download task's arguments: the Download's arguments and, for a
// download fetched during the RPC, its image and times.
struct DownloadTask : TaskArgs {
    TR_download args{};
    bool at_once = false;
    DownloadImage image;
    int32_t start_time = 0;
    int32_t complete_time = 0;
    int save_deferred() override;
};

// RPC handler: answers DownloadResponse (Status 1, empty times) or a fault
// and queues the task. 0 when an answer was built, -1 when none could be.
int process_dl(Session &s, mxml_node_t *method);

// Fills args from the Download element's children. 0, or the fault code
// (9003) for a value that does not fit its field or a FileSize or
// DelaySeconds that is not a decimal number (logged).
int get_dl_param(mxml_node_t *method, TR_download *args);

// DownloadResponse with Status and the two times (an element is empty
// when its time is 0). 0 or -1.
int gen_dl_resp(Session &s, int status, int32_t start, int32_t complete);

// The fetch: 0 with the image in *image, or a fault code (9001, 9002, 9003,
// 9010, 9012). Nothing is kept on failure.
int dev_download_file(const TR_download &args, DownloadImage *image);
// dev_download_file with the wall-clock times before and after it.
int trf_download(const TR_download &args, DownloadImage *image, int32_t *start_time, int32_t *complete_time);

// The trf_download task handler (end of session). Removes its task.
// 0 when the device is being restarted, -3 when a failure was queued as a
// TransferComplete, -1 otherwise.
int handle_download(cpe_task_node *task);
// Fetches and completes a deferred download (also start-up's resumption of
// a download left pending in dl.conf). Removes task when it is non-null.
// Results as handle_download.
int handle_download_task(const TR_download &args, cpe_task_node *task);

// Parses a FileType: the device's type index (0 firmware, 1 web content,
// 2 configuration file), or -1 for a type not served.
int download_type_index(const char *file_type);
