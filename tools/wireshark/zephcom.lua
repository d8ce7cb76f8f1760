-- Wireshark / tshark dissector for the zephcom wire format: a TCP byte stream
-- of frames, each a 36-byte big-endian header (nine signed 32-bit fields)
-- followed by nBodyLen_ body bytes. Add-server and del-server bodies are BER
-- AsnComServerStructInfo values; application bodies that are complete BER
-- connection ids, queue states or queue-state lists are shown decoded too.
--
-- Load it with  tshark -X lua_script:tools/wireshark/zephcom.lua ...
-- or copy it to the personal Lua plugins folder (~/.local/lib/wireshark/plugins/).

local HEADER_LEN = 36
local RECV_MAX_LENGTH = 52428800 -- a receiver closes the connection above this
local SEND_MAX_LENGTH = 104857600 -- the sending calls refuse bodies above this
local BER_DECODE_LIMIT = 65536 -- application bodies larger than this are not probed for BER

local MSG_TYPE_ACK = 3
local MSG_TYPE_SHAKE_HAND = 4
local MSG_TYPE_REGISTER = 5
local CMD_SHAKE_HAND = 3

-- Acknowledged delivery (ZEPHCOM_ACKED_DELIVERY=1): the body bytes of its
-- two heartbeat answers. The offer is a registration whose nSendIP_ holds
-- the client's session id; on a connection whose server accepted it, every
-- frame but answers, heartbeats and registrations carries its number in
-- nSendIP_.
local ACKED_ACCEPT = 1
local ACKED_ACK = 2

local msg_types = {
  [1] = "MSG_TYPE_NORMAL",
  [2] = "MSG_TYPE_BROADCAST",
  [3] = "MSG_TYPE_ACK",
  [4] = "MSG_TYPE_SHAKE_HAND",
  [5] = "MSG_TYPE_REGISTER",
}

local cmd_codes = {
  [1] = "CMD_ADD_SERVER",
  [2] = "CMD_DEL_SERVER",
  [3] = "CMD_SHAKE_HAND",
  [4] = "CMD_REGISTER_CONN",
  [5] = "CMD_EXIT",
  [11] = "CMD_TEST_ECHO",
  [12] = "CMD_CONN_FAIL",
  [13] = "CMD_CONN_SUCCESS",
}

local priorities = {
  [1] = "MSG_PRIORITY_HIGH",
  [2] = "MSG_PRIORITY_NORMAL",
}

local proto = Proto("zephcom", "Zephcom inter-process messaging")

local pf = {
  bodylen = ProtoField.int32("zephcom.bodylen", "nBodyLen_", base.DEC),
  sendprocid = ProtoField.int32("zephcom.sendprocid", "nSendProcID_", base.DEC),
  recvprocid = ProtoField.int32("zephcom.recvprocid", "nRecvProcID_", base.DEC),
  priority = ProtoField.int32("zephcom.priority", "nPriority_", base.DEC, priorities),
  cmdcode = ProtoField.int32("zephcom.cmdcode", "nCmdCode_", base.DEC, cmd_codes),
  msgtype = ProtoField.int32("zephcom.msgtype", "nMsgType_", base.DEC, msg_types),
  msgid = ProtoField.int32("zephcom.msgid", "nMsgID_", base.DEC),
  traprecvid = ProtoField.int32("zephcom.traprecvid", "nTrapRecvID_", base.DEC),
  sendip = ProtoField.ipv4("zephcom.sendip", "nSendIP_"),
  body = ProtoField.bytes("zephcom.body", "Body"),
  acked_offer = ProtoField.uint32("zephcom.acked.offer", "Acknowledged delivery offered, session",
                                  base.HEX),
  acked_accept = ProtoField.uint32("zephcom.acked.accept", "Acknowledged delivery accepted, session",
                                   base.HEX),
  acked_ack = ProtoField.uint32("zephcom.acked.ack", "Acknowledges every frame up to", base.DEC),
  acked_seq = ProtoField.uint32("zephcom.acked.seq", "Sequence number", base.DEC),
  request_in = ProtoField.framenum("zephcom.request_in", "Request in frame", base.NONE,
                                   frametype.REQUEST),

  server = ProtoField.none("zephcom.server", "AsnComServerStructInfo"),
  server_id = ProtoField.int64("zephcom.server.id", "lServerID", base.DEC),
  server_name = ProtoField.string("zephcom.server.name", "strServerName"),
  server_ip = ProtoField.string("zephcom.server.ip", "strServerIP"),
  server_lstport = ProtoField.int64("zephcom.server.lstport", "lServerLstPort", base.DEC),
  server_udpport = ProtoField.int64("zephcom.server.udpport", "lServerUdpPort", base.DEC),
  server_notes = ProtoField.string("zephcom.server.notes", "strServerNotes"),

  conn = ProtoField.none("zephcom.conn", "AsnComConnectionStr"),
  conn_local = ProtoField.int64("zephcom.conn.localprocid", "iLocalProcID", base.DEC),
  conn_remote = ProtoField.int64("zephcom.conn.remoteprocid", "iRemoteProcID", base.DEC),
  conn_trap = ProtoField.int64("zephcom.conn.trapreceiverid", "iTrapReceiverID", base.DEC),
  conn_regok = ProtoField.int64("zephcom.conn.regconnok", "bRegConnOK", base.DEC),
  conn_ip = ProtoField.string("zephcom.conn.remoteprocip", "strRemoteProcIP"),
  conn_port = ProtoField.int64("zephcom.conn.remotelstport", "iRemoteLstPort", base.DEC),

  qstate = ProtoField.none("zephcom.queuestate", "AsnComConnIDQueueState"),
  qstate_full = ProtoField.int64("zephcom.queuestate.queuefullflag", "iQueueFullFlag", base.DEC),
  qlist = ProtoField.none("zephcom.queuestatelist", "AsnComConnQueueStateList"),
}
proto.fields = pf

local ef = {
  bad_length = ProtoExpert.new("zephcom.bad_length.expert", "Body length out of range",
                               expert.group.MALFORMED, expert.severity.ERROR),
  unknown_type = ProtoExpert.new("zephcom.unknown_type.expert", "Unknown message type",
                                 expert.group.PROTOCOL, expert.severity.WARN),
  bad_ber = ProtoExpert.new("zephcom.bad_ber.expert", "BER body does not decode",
                            expert.group.MALFORMED, expert.severity.ERROR),
  ber_trailing = ProtoExpert.new("zephcom.ber_trailing.expert", "Bytes after the BER value",
                                 expert.group.PROTOCOL, expert.severity.NOTE),
  unmatched_ack = ProtoExpert.new("zephcom.unmatched_ack.expert",
                                  "Answer to no earlier request on this connection",
                                  expert.group.SEQUENCE, expert.severity.WARN),
}
proto.experts = { ef.bad_length, ef.unknown_type, ef.bad_ber, ef.ber_trailing, ef.unmatched_ack }

proto.prefs.tcp_ports = Pref.range("TCP ports", "6000",
                                   "TCP ports on which frames are decoded", 65535)
proto.prefs.heuristic = Pref.bool("Find frames on other ports", true,
                                  "Try every TCP stream whose first header looks like a frame")

-- BER reader --------------------------------------------------------------
-- Each reader takes (tvb, offset, limit) and returns a value and the offset
-- after it, or raises a string error (caught by decode_body).

local function ber_fail(offset, text)
  error({ offset = offset, text = text }, 0)
end

-- Reads one identifier octet and a length; returns tag, length (nil for the
-- indefinite form), the content offset.
local function ber_header(tvb, offset, limit)
  if offset >= limit then ber_fail(offset, "missing tag") end
  local tag = tvb(offset, 1):uint()
  if tag % 32 == 31 then ber_fail(offset, string.format("high tag number (0x%02x) not used here", tag)) end
  offset = offset + 1
  if offset >= limit then ber_fail(offset, "missing length") end
  local first = tvb(offset, 1):uint()
  offset = offset + 1
  if first < 0x80 then return tag, first, offset end
  if first == 0x80 then
    if tag < 0x20 or tag % 64 < 32 then ber_fail(offset - 1, "indefinite length on a primitive value") end
    return tag, nil, offset
  end
  local n = first - 0x80
  if n > 4 then ber_fail(offset - 1, "length of " .. n .. " octets") end
  if offset + n > limit then ber_fail(offset, "length runs past the end") end
  local len = tvb(offset, n):uint()
  return tag, len, offset + n
end

-- Ends a value started with ber_header: the end offset of a definite value,
-- checked against limit.
local function ber_end(offset, len, limit)
  if offset + len > limit then ber_fail(offset, "value runs past the end") end
  return offset + len
end

local function ber_is_eoc(tvb, offset, limit)
  return offset + 2 <= limit and tvb(offset, 2):uint() == 0
end

local function ber_integer(tvb, offset, limit, what)
  local start = offset
  local tag, len, at = ber_header(tvb, offset, limit)
  if tag ~= 0x02 then ber_fail(start, string.format("%s: tag 0x%02x, INTEGER expected", what, tag)) end
  local stop = ber_end(at, len, limit)
  if len == 0 then ber_fail(start, what .. ": empty INTEGER") end
  if len > 8 then ber_fail(start, what .. ": INTEGER of " .. len .. " octets") end
  local value = tvb(at, len):int64()
  return value, start, stop
end

-- OCTET STRING in the primitive (0x04) or constructed (0x24) form.
local function ber_octets(tvb, offset, limit, what)
  local start = offset
  local tag, len, at = ber_header(tvb, offset, limit)
  if tag == 0x04 then
    local stop = ber_end(at, len, limit)
    return (len > 0 and tvb(at, len):raw() or ""), start, stop
  end
  if tag ~= 0x24 then ber_fail(start, string.format("%s: tag 0x%02x, OCTET STRING expected", what, tag)) end
  local parts = {}
  local stop = len and ber_end(at, len, limit) or limit
  local pos = at
  while true do
    if len == nil then
      if ber_is_eoc(tvb, pos, limit) then pos = pos + 2 break end
    elseif pos >= stop then
      break
    end
    local part, _, after = ber_octets(tvb, pos, stop, what)
    parts[#parts + 1] = part
    pos = after
  end
  if len ~= nil and pos ~= stop then ber_fail(pos, what .. ": segments do not fill the string") end
  return table.concat(parts), start, pos
end

-- Reads the SEQUENCE header; returns the content offset, the end offset (or
-- nil when indefinite) and the limit its components must stay inside.
local function ber_sequence_open(tvb, offset, limit, what)
  local tag, len, at = ber_header(tvb, offset, limit)
  if tag ~= 0x30 then ber_fail(offset, string.format("%s: tag 0x%02x, SEQUENCE expected", what, tag)) end
  if len == nil then return at, nil, limit end
  local stop = ber_end(at, len, limit)
  return at, stop, stop
end

local function ber_sequence_close(tvb, pos, stop, limit, what)
  if stop == nil then
    if not ber_is_eoc(tvb, pos, limit) then ber_fail(pos, what .. ": end-of-contents expected") end
    return pos + 2
  end
  if pos ~= stop then ber_fail(pos, what .. ": length discrepancy on sequence") end
  return stop
end

-- Each type reader returns a description {name, start, stop, items = {...}}
-- where an item is {field, start, stop, value} or a nested description.

local function read_server_info(tvb, offset, limit)
  local what = "AsnComServerStructInfo"
  local pos, stop, inner = ber_sequence_open(tvb, offset, limit, what)
  local items = {}
  local function int(field, name)
    local v, s, e = ber_integer(tvb, pos, inner, name)
    items[#items + 1] = { field = field, start = s, stop = e, value = v }
    pos = e
  end
  local function str(field, name)
    local v, s, e = ber_octets(tvb, pos, inner, name)
    items[#items + 1] = { field = field, start = s, stop = e, value = v }
    pos = e
  end
  int(pf.server_id, "lServerID")
  str(pf.server_name, "strServerName")
  str(pf.server_ip, "strServerIP")
  int(pf.server_lstport, "lServerLstPort")
  int(pf.server_udpport, "lServerUdpPort")
  str(pf.server_notes, "strServerNotes")
  local e = ber_sequence_close(tvb, pos, stop, limit, what)
  return { field = pf.server, start = offset, stop = e, items = items }
end

local function read_connection(tvb, offset, limit)
  local what = "AsnComConnectionStr"
  local pos, stop, inner = ber_sequence_open(tvb, offset, limit, what)
  local items = {}
  local function int(field, name)
    local v, s, e = ber_integer(tvb, pos, inner, name)
    items[#items + 1] = { field = field, start = s, stop = e, value = v }
    pos = e
  end
  int(pf.conn_local, "iLocalProcID")
  int(pf.conn_remote, "iRemoteProcID")
  int(pf.conn_trap, "iTrapReceiverID")
  int(pf.conn_regok, "bRegConnOK")
  local v, s, e = ber_octets(tvb, pos, inner, "strRemoteProcIP")
  items[#items + 1] = { field = pf.conn_ip, start = s, stop = e, value = v }
  pos = e
  int(pf.conn_port, "iRemoteLstPort")
  local stop_at = ber_sequence_close(tvb, pos, stop, limit, what)
  return { field = pf.conn, start = offset, stop = stop_at, items = items }
end

local function read_queue_state(tvb, offset, limit)
  local what = "AsnComConnIDQueueState"
  local pos, stop, inner = ber_sequence_open(tvb, offset, limit, what)
  local conn = read_connection(tvb, pos, inner)
  pos = conn.stop
  local v, s, e = ber_integer(tvb, pos, inner, "iQueueFullFlag")
  local stop_at = ber_sequence_close(tvb, e, stop, limit, what)
  return { field = pf.qstate, start = offset, stop = stop_at,
           items = { conn, { field = pf.qstate_full, start = s, stop = e, value = v } } }
end

local function read_queue_state_list(tvb, offset, limit)
  local what = "AsnComConnQueueStateList"
  local pos, stop, inner = ber_sequence_open(tvb, offset, limit, what)
  local items = {}
  while true do
    if stop == nil then
      if ber_is_eoc(tvb, pos, inner) then break end
    elseif pos >= stop then
      break
    end
    local item = read_queue_state(tvb, pos, inner)
    items[#items + 1] = item
    pos = item.stop
  end
  local stop_at = ber_sequence_close(tvb, pos, stop, limit, what)
  return { field = pf.qlist, start = offset, stop = stop_at, items = items }
end

local function show_ber(tvb, tree, d)
  if d.items == nil then
    local value = d.value
    if type(value) == "string" then
      -- Texts are shown up to their first NUL, as the library reads them.
      local shown = value:match("^[^%z]*")
      tree:add(d.field, tvb(d.start, d.stop - d.start), shown)
    else
      tree:add(d.field, tvb(d.start, d.stop - d.start), value)
    end
    return
  end
  local sub = tree:add(d.field, tvb(d.start, d.stop - d.start))
  if d.field == pf.qlist then sub:append_text(" (" .. #d.items .. " entries)") end
  for _, item in ipairs(d.items) do show_ber(tvb, sub, item) end
end

-- Decodes a body at [offset, limit) with reader; returns the description or
-- nil and the error.
local function try_ber(reader, tvb, offset, limit)
  local ok, result = pcall(reader, tvb, offset, limit)
  if ok then return result end
  if type(result) == "table" then return nil, result end
  return nil, { offset = offset, text = tostring(result) }
end

-- Application bodies that are exactly one complete value of the module.
local probes = { read_queue_state_list, read_queue_state, read_connection }

-- Per-connection request tracking --------------------------------------------
-- requests[conversation key][direction][msgid] = frame number of the request;
-- answers[frame number .. ":" .. offset] = frame number of the request or false.
local requests = {}
local answers = {}

local tcp_stream = Field.new("tcp.stream")

-- The connection (TCP's stream index, so that a reused port pair starts
-- afresh) and the two directions of the packet.
local function conversation_keys(pinfo)
  local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
  local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
  local stream = tcp_stream()
  if stream ~= nil then return tostring(stream.value), a, b end
  if a < b then return a .. "|" .. b, a, b end
  return b .. "|" .. a, a, b
end

local function track(pinfo, key, msgtype, msgid)
  local answer = answers[key]
  if answer ~= nil or pinfo.visited then return answer end
  local conv, from, to = conversation_keys(pinfo)
  local dirs = requests[conv]
  if dirs == nil then
    dirs = {}
    requests[conv] = dirs
  end
  if msgtype == MSG_TYPE_ACK then
    local asked = dirs[to]
    answer = (asked and asked[msgid]) or false
    answers[key] = answer
    return answer
  end
  local mine = dirs[from]
  if mine == nil then
    mine = {}
    dirs[from] = mine
  end
  if mine[msgid] == nil then mine[msgid] = pinfo.number end
  return nil
end

function proto.init()
  requests = {}
  answers = {}
  acked = {}
  acked_frames = {}
end

-- Connections that run acknowledged delivery: acked[conversation key] is
-- true from the acceptance on; acked_frames[frame key] keeps what the first
-- pass found, so that a second pass shows the same.
local acked = {}
local acked_frames = {}

local function acked_kind(tvb, len, msgtype, cmd)
  if msgtype ~= MSG_TYPE_ACK or cmd ~= CMD_SHAKE_HAND or len < 1 or tvb:len() < HEADER_LEN + 1 then
    return 0
  end
  local b = tvb(HEADER_LEN, 1):uint()
  if b == ACKED_ACCEPT or b == ACKED_ACK then return b end
  return 0
end

-- True when the frame travels on a connection that runs the mode (an
-- acceptance makes it so from the next frame on).
local function on_acked(pinfo, key, kind)
  local known = acked_frames[key]
  if known ~= nil or pinfo.visited then return known or false end
  local conv = conversation_keys(pinfo)
  local on = acked[conv] == true
  if kind == ACKED_ACCEPT then acked[conv] = true end
  acked_frames[key] = on
  return on
end

-- Frames -----------------------------------------------------------------

local function frame_length(tvb, pinfo, offset)
  if tvb:len() < offset + 4 then return HEADER_LEN end -- cut by the capture
  local len = tvb(offset, 4):int()
  if len < 0 or len > RECV_MAX_LENGTH then return HEADER_LEN end
  return HEADER_LEN + len
end

local function name_of(names, value)
  return names[value] or tostring(value)
end

-- A header cut short by the capture's snapshot length: the fields that were
-- captured, and a note.
local header_fields = { pf.bodylen, pf.sendprocid, pf.recvprocid, pf.priority, pf.cmdcode,
                        pf.msgtype, pf.msgid, pf.traprecvid, pf.sendip }

local function dissect_cut_header(tvb, pinfo, tree)
  local item = tree:add(proto, tvb(0, tvb:len()))
  for i, field in ipairs(header_fields) do
    if i * 4 <= tvb:len() then item:add(field, tvb((i - 1) * 4, 4)) end
  end
  item:append_text(" [header cut short by the capture: " .. tvb:len() .. " of 36 bytes]")
  return "[header cut short by the capture]"
end

local function dissect_frame(tvb, pinfo, tree)
  pinfo.cols.protocol = "ZEPHCOM"
  if tvb:len() < HEADER_LEN then return dissect_cut_header(tvb, pinfo, tree) end
  local len = tvb(0, 4):int()
  local msgtype = tvb(20, 4):int()
  local cmd = tvb(16, 4):int()
  local msgid = tvb(24, 4):int()

  local item = tree:add(proto, tvb(0, math.min(tvb:len(), HEADER_LEN + math.max(len, 0))))
  local len_item = item:add(pf.bodylen, tvb(0, 4))
  item:add(pf.sendprocid, tvb(4, 4))
  item:add(pf.recvprocid, tvb(8, 4))
  item:add(pf.priority, tvb(12, 4))
  item:add(pf.cmdcode, tvb(16, 4))
  local type_item = item:add(pf.msgtype, tvb(20, 4))
  item:add(pf.msgid, tvb(24, 4))
  item:add(pf.traprecvid, tvb(28, 4))
  item:add(pf.sendip, tvb(32, 4))

  local summary = string.format("%s %s id=%d %d->%d", name_of(msg_types, msgtype),
                                name_of(cmd_codes, cmd), msgid, tvb(4, 4):int(), tvb(8, 4):int())
  item:append_text(", " .. summary .. ", len " .. len)

  if len < 0 then
    len_item:add_proto_expert_info(ef.bad_length, "Negative body length " .. len ..
                                   ": the receiver closes the connection")
  elseif len > SEND_MAX_LENGTH then
    len_item:add_proto_expert_info(ef.bad_length, "Body length " .. len ..
                                   " over the send limit (" .. SEND_MAX_LENGTH .. ")")
  elseif len > RECV_MAX_LENGTH then
    len_item:add_proto_expert_info(ef.bad_length, "Body length " .. len ..
                                   " over the receive limit (" .. RECV_MAX_LENGTH ..
                                   "): the receiver closes the connection")
  end
  if msg_types[msgtype] == nil then
    type_item:add_proto_expert_info(ef.unknown_type, "Unknown message type " .. msgtype)
  end

  local key = pinfo.number .. ":" .. tvb:offset()
  local kind = acked_kind(tvb, len, msgtype, cmd)
  local numbered = on_acked(pinfo, key, kind)
  local sendip = tvb(32, 4):uint()
  local note = nil
  if msgtype == MSG_TYPE_REGISTER and sendip ~= 0 then
    item:add(pf.acked_offer, tvb(32, 4)):set_generated()
    note = "offers acked delivery"
  elseif kind == ACKED_ACCEPT then
    item:add(pf.acked_accept, tvb(32, 4)):set_generated()
    note = "accepts acked delivery"
  elseif kind == ACKED_ACK then
    item:add(pf.acked_ack, tvb(32, 4)):set_generated()
    note = "acked delivery: every frame up to " .. sendip .. " taken"
  elseif numbered and sendip ~= 0 and msgtype ~= MSG_TYPE_ACK and msgtype ~= MSG_TYPE_SHAKE_HAND and
         msgtype ~= MSG_TYPE_REGISTER then
    item:add(pf.acked_seq, tvb(32, 4)):set_generated()
    note = "seq=" .. sendip
  end
  if note ~= nil then
    summary = summary .. " [" .. note .. "]"
    item:append_text(" [" .. note .. "]")
  end

  local asked = track(pinfo, key, msgtype, msgid)
  if kind == ACKED_ACK then
    -- An acknowledgement answers no request.
  elseif msgtype == MSG_TYPE_ACK then
    if asked then
      item:add(pf.request_in, asked):set_generated()
    else
      type_item:add_proto_expert_info(ef.unmatched_ack, "Answer with message id " .. msgid ..
                                      " that no earlier request on this connection carried")
    end
  end

  -- The body field is present in every frame (empty for a zero length or
  -- a refused one), so that field lists line up frame by frame.
  local body_len = 0
  if len > 0 and len <= RECV_MAX_LENGTH then body_len = math.min(len, tvb:len() - HEADER_LEN) end
  item:add(pf.body, tvb(HEADER_LEN, body_len))
  if body_len > 0 and body_len < len then
    item:append_text(" [body cut short by the capture: " .. body_len .. " of " .. len .. " bytes]")
  elseif body_len > 0 then
    if cmd == 1 or cmd == 2 then
      local d, err = try_ber(read_server_info, tvb, HEADER_LEN, HEADER_LEN + body_len)
      if d then
        show_ber(tvb, item, d)
        if d.stop < HEADER_LEN + body_len then
          item:add_proto_expert_info(ef.ber_trailing, (HEADER_LEN + body_len - d.stop) ..
                                     " bytes after the AsnComServerStructInfo value")
        end
      else
        item:add_proto_expert_info(ef.bad_ber, "Body is no AsnComServerStructInfo: " .. err.text ..
                                   " (at body byte " .. (err.offset - HEADER_LEN) .. ")")
      end
    elseif body_len <= BER_DECODE_LIMIT and tvb(HEADER_LEN, 1):uint() == 0x30 then
      for _, reader in ipairs(probes) do
        local d = try_ber(reader, tvb, HEADER_LEN, HEADER_LEN + body_len)
        if d and d.stop == HEADER_LEN + body_len then
          show_ber(tvb, item, d)
          break
        end
      end
    end
  elseif len == 0 and (cmd == 1 or cmd == 2) then
    item:add_proto_expert_info(ef.bad_ber, "Empty body: no AsnComServerStructInfo")
  end
  return summary
end

-- Called once per frame by the TCP reassembly.
local function dissect_pdu(tvb, pinfo, tree)
  local summary = dissect_frame(tvb, pinfo, tree)
  local info = tostring(pinfo.cols.info)
  if pinfo.private.zephcom_frames == nil then
    pinfo.private.zephcom_frames = "1"
    pinfo.cols.info:set(summary)
  else
    pinfo.private.zephcom_frames = tostring(tonumber(pinfo.private.zephcom_frames) + 1)
    pinfo.cols.info:set(info .. " | " .. summary)
  end
  return tvb:len()
end

function proto.dissector(tvb, pinfo, tree)
  if tvb:len() == 0 then return 0 end
  dissect_tcp_pdus(tvb, tree, HEADER_LEN, frame_length, dissect_pdu, true)
  return tvb:len()
end

-- Heuristic: a first header whose body length, message type and priority
-- are those the library writes (24 bytes tell; the rest of a header split
-- over segments is reassembled). A match claims the whole TCP conversation.
local function looks_like_frame(tvb)
  if tvb:len() < 24 then return false end
  local len = tvb(0, 4):int()
  local priority = tvb(12, 4):int()
  local msgtype = tvb(20, 4):int()
  return len >= 0 and len <= RECV_MAX_LENGTH and (priority == 1 or priority == 2) and
         msg_types[msgtype] ~= nil
end

local function heuristic(tvb, pinfo, tree)
  if not proto.prefs.heuristic or not looks_like_frame(tvb) then return false end
  pinfo.conversation = proto
  proto.dissector(tvb, pinfo, tree)
  return true
end

local tcp_port_table = DissectorTable.get("tcp.port")
local registered_ports = ""

local function register_ports()
  if registered_ports ~= "" then tcp_port_table:remove(registered_ports, proto) end
  registered_ports = proto.prefs.tcp_ports
  if registered_ports ~= "" then tcp_port_table:add(registered_ports, proto) end
end

function proto.prefs_changed()
  if registered_ports ~= proto.prefs.tcp_ports then register_ports() end
end

register_ports()
-- Decode As offers the protocol on every TCP port.
tcp_port_table:add_for_decode_as(proto)
proto:register_heuristic("tcp", heuristic)
