// The Upload RPC: the device's configuration or log file sent to the file
// server with one HTTP POST when the session has ended, its outcome
// reported by TransferComplete in a new session.
#pragma once

struct Session;

#include <cstdint>
#include <mxml.h>

#include "transfer/cpe_task_list.h"

struct TR_upload {
    char command_key[33];
    char file_type[65];
    char url[257];
    char username[257];
    char password[257];
    int32_t delay_seconds;
};

struct UploadTask : TaskArgs {
    TR_upload args{};
};

// Room the device's content functions write into (text and NUL).
constexpr int UPLOAD_CONTENT_SIZE = 10240;

// RPC handler: answers UploadResponse (Status 1, empty times) and queues
// the upload task; fault 9003 for a value that does not fit its field or a
// DelaySeconds that is not a number. 0, or -1 when no answer was built.
int process_ul(Session &s, mxml_node_t *method);

// The trf_upload task handler (end of session): uploads, then queues the
// TransferComplete and its event. Removes its task. 0 or -1.
int handle_upload(cpe_task_node *task);
// dev_upload with the wall-clock times before and after it.
int trf_upload(const TR_upload &args, int32_t *start_time, int32_t *complete_time);
// The transfer: 0 or a fault code (9002, 9003, 9011, 9012).
int dev_upload(const char *file_type, const char *url, const char *username, const char *password);
// Calls the device's content function `entry` with (buffer, UPLOAD_CONTENT_SIZE):
// 0, the function's non-zero result, or -1 when it is missing.
int dev_upload_func(char *buffer, const char *entry);
