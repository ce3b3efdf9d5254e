// Keeping the back end, the configuration and the broker in step with a
// peripheral's record.
#pragma once

#include <memory>
#include <string>

#include "apispec_v2/client.h"
#include "apispec_v2/schemas.h"
#include "common/result.h"
#include "kavlo/config.h"
#include "peripheral/peripheral.h"

namespace rabbitmq {
class Connection;
}

namespace peripheral {

// Creates the peripheral in the back end (POST /kavlos/{KavloId}/peripherals
// with a client made by NewAPIClient from the configuration's CoreApiUrl and
// Token): identifier and peripheral uid MessageQueueName(), status
// "AVAILABLE", the record's name and type. Registered means a 2xx answer
// whose body decodes as the answer record, or a 409 (the back end has the
// peripheral already) whose body decodes as a record with kavloPeripheralUid
// equal to Uid(); returns that record. A 2xx body that does not decode fails
// with the decoding error, no answer with the transport error; any other
// answer fails with "peripheral 04b8:0202 was not registered: the back end
// answered status 500", followed by the body's "error" member in brackets
// when it has one (short, printable). Logs nothing.
common::Result<apispec_v2::KavloPeripheralResponseSchema> RegisterDevice(
    const Peripheral& record, const kavlo::Config& config);
// Whether the peripheral's queue exists on the broker and has a consumer;
// false when no channel can be opened.
bool IsConnectedToMessageQueue(const Peripheral& record, rabbitmq::Connection& connection);
// Appends the record's registration entry to the configuration store's
// newest record, unless it lists the entry already, and writes it. Through
// the store, so that two workers registering at the same time lose nothing.
// Returns the store's error; does not reload.
common::Status AddPeripheralToConfig(const Peripheral& record);
// Whether the configuration lists the record's registration entry exactly.
bool IsRegistered(const Peripheral& record, const kavlo::Config& config);

// A bare REST client of the back end whose every request carries
// "Authorization: Bearer <token>".
common::Result<std::shared_ptr<apispec_v2::Client>> NewAPIClient(const std::string& baseUrl,
                                                                 const std::string& token);

}  // namespace peripheral
