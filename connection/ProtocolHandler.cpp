#include "connection/ProtocolHandler.h"

#include "connection/Connection.h"
#include "connection/WireMessages.h"
#include "connection/ThreadStart.h"
#include "foundation/ThreadEvents.h"

#include <wx/app.h>
#include <wx/log.h>

const ProtocolHandler::RequestBinding ProtocolHandler::kRequestBindings[] = {
    {EVT_PERFORM_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
    {EVT_PERFORM_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
    {EVT_RENAME_SERVER, &ProtocolHandler::handleRenameServer},
    {EVT_RENAME_SERVER_AT_HOST_PORT, &ProtocolHandler::handleRenameServerAtHostPort},
    {EVT_PERFORM_SET_DEVICE_NICKNAME, &ProtocolHandler::handleSetDeviceNickname},
    {EVT_SEND_CUSTOM_EVENT, &ProtocolHandler::handleSendCustomEvent},
    {EVT_SET_PORT_POWER, &ProtocolHandler::handleSetPortPower},
    {EVT_REQUEST_SERVER_ADMIN, &ProtocolHandler::handleRequestServerAdmin},
    {EVT_REMOTE_EXEC_REQUEST, &ProtocolHandler::handleRemoteExecRequest},
    {EVT_SET_ADMIN_PASSWORD, &ProtocolHandler::handleSetAdminPassword},
    {EVT_PERFORM_IGNORE_DEVICE, &ProtocolHandler::handlePerformIgnoreDevice},
    {EVT_ADD_REVERSE_CLIENT, &ProtocolHandler::handleAddReverseClient},
    {EVT_REMOVE_REVERSE_CLIENT, &ProtocolHandler::handleRemoveReverseClient},
    {EVT_REMOVE_IGNORED_DEVICE, &ProtocolHandler::handleRemoveIgnoredDevice},
    {EVT_LIST_REVERSE_CLIENTS, &ProtocolHandler::handleListReverseClients},
    {EVT_LIST_IGNORED_DEVICES, &ProtocolHandler::handleListIgnoredDevices},
    {EVT_GET_TIME_IN_USE, &ProtocolHandler::handleGetTimeInUse},
    {EVT_SEND_DEVICE_PASSWORD, &ProtocolHandler::handleSendDevicePassword},
    {EVT_TOGGLE_FINDWELL, &ProtocolHandler::handleToggleFindwell},
    {EVT_DEVICE_STATE, &ProtocolHandler::handleDeviceState},
    {EVT_CLAIM_PORT, &ProtocolHandler::handleClaimPort},
    {EVT_RELEASE_PORT, &ProtocolHandler::handleReleasePort},
};

ProtocolHandler::ProtocolHandler(Connection& connection, ClientDriverSlot& driverSlot)
    : driverSlot(driverSlot), connection(connection)
{
    fillHandlerTable();
    bindEvents();
    connection.sendMessage(buildClientReadyMessage(), "MSG_CLIENT_READY");
    // Without it nothing is dispatched: the connection then closes itself.
    if (!tryStartThread(rxThread, threadFailure, &ProtocolHandler::rxThreadRoutine, this))
        rxQueue.stop();
}

ProtocolHandler::~ProtocolHandler()
{
    unbindEvents();
    // Normally joined by the connection's close thread already.
    rxQueue.stop();
    joinRxThread();
}

void ProtocolHandler::fillHandlerTable()
{
    handlerTable[MSG_DEVICE_UNBIND] = &ProtocolHandler::handleUnbindAck;
    handlerTable[MSG_CTRL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    handlerTable[MSG_DEVICE_INFO] = &ProtocolHandler::handleDeviceInfo;
    for (uint8_t type : {MSG_BULK_INT_TRANSFER_ACK, MSG_DRIVER_20_ACK, MSG_PORT_RESET_ACK, MSG_CLEAR_HALT_ACK,
                         MSG_DRIVER_28_ACK, MSG_ABORT_ENDPOINT_ACK, MSG_DRIVER_32, MSG_DRIVER_33_ACK,
                         MSG_ISO_TRANSFER_ACK, MSG_DRIVER_59_ACK, MSG_DRIVER_70_ACK, MSG_DRIVER_72_ACK})
        handlerTable[type] = &ProtocolHandler::forwardToDriver;
    handlerTable[MSG_SERVER_MESSAGE_KEY] = &ProtocolHandler::handleServerMessageKey;
    handlerTable[MSG_DEVICE_BIND] = &ProtocolHandler::handleBindAck;
    handlerTable[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChanged;
    handlerTable[MSG_SERVER_MESSAGE_TEXT] = &ProtocolHandler::handleServerMessageText;
    handlerTable[MSG_POWER_PORT_ACK] = &ProtocolHandler::handlePowerPortAck;
    handlerTable[MSG_START_SERVER_ADMIN] = &ProtocolHandler::handleStartServerAdmin;
    handlerTable[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponse;
    handlerTable[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAck;
    handlerTable[MSG_SERVER_USE_DEVICE] = &ProtocolHandler::handleServerUseDevice;
    handlerTable[MSG_ISO_TRANSFER_ACK_V2] = &ProtocolHandler::handleIsoTransferAckV2;
    handlerTable[MSG_LIST_IGNORED_DEVICES_ACK] = &ProtocolHandler::handleListIgnoredDevicesAck;
    handlerTable[MSG_GET_TIME_IN_USE_ACK] = &ProtocolHandler::handleGetTimeInUseAck;
}

void ProtocolHandler::bindEvents()
{
    for (const RequestBinding& binding : kRequestBindings)
        wxTheApp->Bind(wxEVT_THREAD, binding.handler, this, binding.eventId);
}

// A second call (the close, then the destructor) finds nothing to unbind.
void ProtocolHandler::unbindEvents()
{
    for (const RequestBinding& binding : kRequestBindings)
        wxTheApp->Unbind(wxEVT_THREAD, binding.handler, this, binding.eventId);
}

void ProtocolHandler::enqueueRxMessage(MessagePtr message)
{
    // Whatever comes after the stop request would never be taken: the queue
    // frees it.
    if (message)
        rxQueue.push(std::move(message));
    else
        rxQueue.stop();
}

void ProtocolHandler::joinRxThread()
{
    if (rxThread.joinable())
        rxThread.join();
}

void ProtocolHandler::rxThreadRoutine()
{
    while (MessagePtr message = rxQueue.pop()) {
        const Handler handler = handlerTable[msgType(message.get())];
        if (handler == nullptr) {
            wxLogError("(VProtocolHandler) no handler function for msg %d", msgType(message.get()));
            continue;
        }
        (this->*handler)(std::move(message));
    }
}
