// Requests to the network service and the printing of its answer.
#pragma once

#include "cli_error.hpp"
#include "context.hpp"
#include "tindrell/client.hpp"
#include "tindrell/messages.hpp"

namespace tindrell::cli {

// One round trip; the status of a status answer, `Failed` with the service's
// message for an error answer, `ServiceDown` when the exchange fails.
CliResult<Status> daemon_request(const Session &session, const Request &request);

// The service-down text for a failed exchange.
std::string service_down_text(const std::string &failure);

// What a failed exchange tells the user: always `ServiceDown` (exit code 3),
// the failure text first and the unblock hint last; the line between says
// whether the service is not there, timed out, closed without answering or
// answered unreadably.
CliError exchange_failure_error(const ExchangeFailure &failure);

// Pretty JSON with the json flag, else the table.
void print_status(const Session &session, const Status &status);

} // namespace tindrell::cli
