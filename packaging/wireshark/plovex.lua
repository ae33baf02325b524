-- SPDX-License-Identifier: Apache-2.0
-- Dissector for the captures of plovex-monitor --pcap: one record per plovexd event, link type
-- USER0 (147). A record is the body of the daemon's EVENT frame: a 112-byte little-endian
-- header, the names (u32 length, UTF-8, padding to 4 bytes), then the captured parcel bytes.
-- Decoded here: the header, the names, the interface token that starts a call's parcel, and
-- the inputs of a call and the results of its OK reply when a table describes the interface;
-- the rest of the parcel is shown as bytes. docs/protocol.md has the layout.
--
-- The tables are those plovex-idl --lua writes (INTERFACE.lua, one per interface), read from
-- share/plovex/interfaces under the prefix this file is installed in and from the folders of
-- $PLOVEX_INTERFACES (separated by ':'). Each is loaded as text with an empty environment: it
-- can build a table and nothing else. docs/interfaces.md has the encoding they decode by.

local plovex = Proto("plovex", "plovexd monitor event")

local KINDS = {
  [1] = "CALL", [2] = "REPLY", [3] = "REFUSED", [4] = "ABORTED", [5] = "MANAGER",
  [6] = "CONNECT", [7] = "DISCONNECT", [8] = "ANSWERED",
}
local STATUSES = {
  [0] = "OK", [-1] = "PERMISSION_DENIED", [-2] = "NAME_NOT_FOUND", [-9] = "FDS_NOT_ALLOWED",
  [-11] = "WOULD_BLOCK", [-12] = "NO_MEMORY", [-22] = "BAD_VALUE", [-27] = "TOO_LARGE",
  [-32] = "DEAD_OBJECT", [-38] = "INVALID_OPERATION", [-71] = "BAD_PARCEL",
  [-74] = "UNKNOWN_TRANSACTION",
  [-105] = "LIMIT_EXCEEDED", [-107] = "NOT_CONNECTED", [-110] = "TIMED_OUT",
}
local REQUESTS = {
  [1] = "ADD_SERVICE", [2] = "CHECK_SERVICE", [3] = "LIST_SERVICES", [4] = "GET_STATS",
  [5] = "MONITOR", [6] = "WAIT_FOR_SERVICE", [7] = "REMOVE_SERVICE",
  [8] = "REQUEST_DEATH_NOTICE", [9] = "CLEAR_DEATH_NOTICE", [10] = "LIST_SERVICE_HOLDERS",
  [0x5F4E5446] = "INTERFACE_DESCRIPTOR",
}

local f = {
  time_ns = ProtoField.uint64("plovex.time_ns", "Time (ns since the epoch)"),
  caller_connection = ProtoField.uint64("plovex.caller.connection", "Caller connection"),
  callee_connection = ProtoField.uint64("plovex.callee.connection", "Callee connection"),
  latency_ns = ProtoField.uint64("plovex.latency_ns", "Latency (ns)"),
  kind_value = ProtoField.uint32("plovex.kind_value", "Kind", base.DEC, KINDS),
  kind = ProtoField.string("plovex.kind", "Kind name"),
  dropped = ProtoField.uint32("plovex.dropped", "Events dropped before this one"),
  caller_pid = ProtoField.int32("plovex.caller.pid", "Caller pid"),
  caller_uid = ProtoField.uint32("plovex.caller.uid", "Caller uid"),
  caller_gid = ProtoField.uint32("plovex.caller.gid", "Caller gid"),
  callee_pid = ProtoField.int32("plovex.callee.pid", "Callee pid"),
  handle = ProtoField.uint32("plovex.handle", "Handle"),
  code = ProtoField.uint32("plovex.code", "Code", base.HEX),
  request = ProtoField.string("plovex.request", "Manager request"),
  flags = ProtoField.uint32("plovex.flags", "Flags", base.HEX),
  status_value = ProtoField.int32("plovex.status", "Status", base.DEC, STATUSES),
  status = ProtoField.string("plovex.status_name", "Status name"),
  transaction = ProtoField.uint32("plovex.transaction", "Transaction id"),
  data_size = ProtoField.uint32("plovex.data_size", "Parcel size"),
  objects = ProtoField.uint32("plovex.objects", "Object records"),
  captured = ProtoField.uint32("plovex.captured", "Bytes captured"),
  target_count = ProtoField.uint32("plovex.target_names", "Target names"),
  caller_count = ProtoField.uint32("plovex.caller_names", "Caller names"),
  start = ProtoField.uint32("plovex.start", "List start"),
  count = ProtoField.uint32("plovex.count", "Count"),
  total = ProtoField.uint32("plovex.total", "Total names"),
  target_name = ProtoField.string("plovex.target_name", "Target name"),
  caller_name = ProtoField.string("plovex.caller_name", "Caller name"),
  interface = ProtoField.string("plovex.interface", "Interface token"),
  call = ProtoField.string("plovex.call", "Call"),
  reply = ProtoField.string("plovex.reply", "Results"),
  data = ProtoField.bytes("plovex.data", "Parcel bytes"),
}
plovex.fields = {}
for _, field in pairs(f) do table.insert(plovex.fields, field) end

local HEADER_SIZE = 112

-- The interface tables, by name.
local interfaces = {}
local function load_tables(folder)
  if not Dir or not Dir.exists(folder) then return end
  for name in Dir.open(folder, ".lua") do
    local chunk = loadfile(folder .. "/" .. name, "t", {})
    if chunk then
      local ok, described = pcall(chunk)
      if ok and type(described) == "table" and type(described.name) == "string" and
         type(described.methods) == "table" and interfaces[described.name] == nil then
        described.records = type(described.records) == "table" and described.records or {}
        interfaces[described.name] = described
      end
    end
  end
end
do
  local source = debug.getinfo(1, "S").source:gsub("^@", "")
  local prefix = source:match("^(.*)/lib/[^/]+/wireshark/plugins/") or
                 source:match("^(.*)/lib/wireshark/plugins/")
  if prefix then load_tables(prefix .. "/share/plovex/interfaces") end
  for folder in (os.getenv("PLOVEX_INTERFACES") or ""):gmatch("[^:]+") do load_tables(folder) end
end

-- Reads one value of `kind` (a type string) at `at` of `data`, not past `stop`; returns its
-- text and the offset after it, or nil when it does not fit (the rules of the library's
-- decoder: a list's count fits in what is left, a record's size too, 64 records deep at most).
local decode_value
local function decode_fields(data, at, stop, fields, described, depth, skip_missing)
  local parts = {}
  for _, field in ipairs(fields) do
    if skip_missing and at >= stop then break end
    local text
    text, at = decode_value(data, at, stop, field[2], described, depth)
    if not text then return nil end
    parts[#parts + 1] = field[1] .. "=" .. text
  end
  return table.concat(parts, ", "), at
end
decode_value = function(data, at, stop, kind, described, depth)
  local function fits(length) return length >= 0 and at + length <= stop end
  if kind == "bool" or kind == "i32" or kind == "u32" then
    if not fits(4) then return nil end
    local range = data(at, 4)
    if kind == "bool" then return range:le_uint() ~= 0 and "true" or "false", at + 4 end
    return tostring(kind == "u32" and range:le_uint() or range:le_int()), at + 4
  elseif kind == "i64" then
    if not fits(8) then return nil end
    return tostring(data(at, 8):le_int64()), at + 8
  elseif kind == "s16" or kind == "s16?" then
    if not fits(4) then return nil end
    local units = data(at, 4):le_int()
    if units < 0 then return kind == "s16?" and "null" or "\"\"", at + 4 end
    local encoded = 4 + math.floor(((units + 1) * 2 + 3) / 4) * 4
    if not fits(encoded) then return nil end
    local text = units > 0 and data(at + 4, 2 * units):le_ustring() or ""
    return "\"" .. text .. "\"", at + encoded
  elseif kind == "bytes" then
    if not fits(4) then return nil end
    local count = data(at, 4):le_int()
    if count == -1 then return "<>", at + 4 end
    local padded = math.floor((count + 3) / 4) * 4
    if count < 0 or not fits(4 + padded) then return nil end
    local hex = count > 0 and data(at + 4, count):bytes():tohex():lower() or ""
    return "<" .. hex .. ">", at + 4 + padded
  end
  local element = kind:match("^list<(.*)>$")
  if element then
    if not fits(4) then return nil end
    local count = data(at, 4):le_int()
    at = at + 4
    if count == -1 then return "[]", at end
    if count < 0 or count * 4 > stop - at then return nil end
    local items = {}
    for i = 1, count do
      items[i], at = decode_value(data, at, stop, element, described, depth)
      if not items[i] then return nil end
    end
    return "[" .. table.concat(items, ", ") .. "]", at
  end
  local record = described.records[kind]
  if record then
    if depth >= 64 or not fits(4) then return nil end
    local size = data(at, 4):le_int()
    at = at + 4
    if not fits(size) then return nil end
    local text = decode_fields(data, at, at + size, record, described, depth + 1, true)
    if not text then return nil end
    return "{" .. text .. "}", at + size
  end
  -- A reference: the 16-byte object record as the caller wrote it.
  if not fits(16) then return nil end
  local object_kind = data(at, 4):le_uint()
  if object_kind == 0 then return "null", at + 16 end
  local names = {[1] = "local", [2] = "handle"}
  return "object(" .. (names[object_kind] or "kind") .. " " .. tostring(data(at + 8, 8):le_uint64()) ..
         ")", at + 16
end

-- Calls waiting for their reply, by caller connection and transaction id; and, once matched,
-- the method of each reply by frame number, for when a frame is dissected again.
local waiting = {}
local replied = {}
-- Adds `count` names starting at `at` under `tree`; returns the offset after them, or nil.
local function add_names(tvb, tree, at, count, field)
  for _ = 1, count do
    if at + 4 > tvb:len() then return nil end
    local length = tvb(at, 4):le_uint()
    local padded = 4 + math.floor((length + 3) / 4) * 4
    if at + padded > tvb:len() then return nil end
    if length > 0 then
      tree:add(field, tvb(at + 4, length), tvb(at + 4, length):string(ENC_UTF_8))
    else
      tree:add(field, tvb(at, 4), "")
    end
    at = at + padded
  end
  return at
end

function plovex.dissector(tvb, pinfo, root)
  if tvb:len() < HEADER_SIZE then return 0 end
  pinfo.cols.protocol = "PLOVEX"
  local tree = root:add(plovex, tvb(), "plovexd event")
  local kind = tvb(32, 4):le_uint()
  local code = tvb(60, 4):le_uint()
  local status = tvb(68, 4):le_int()
  local kind_name = KINDS[kind] or tostring(kind)
  tree:add_le(f.time_ns, tvb(0, 8))
  tree:add_le(f.caller_connection, tvb(8, 8))
  tree:add_le(f.callee_connection, tvb(16, 8))
  tree:add_le(f.latency_ns, tvb(24, 8))
  tree:add_le(f.kind_value, tvb(32, 4))
  tree:add(f.kind, tvb(32, 4), kind_name)
  tree:add_le(f.dropped, tvb(36, 4))
  tree:add_le(f.caller_pid, tvb(40, 4))
  tree:add_le(f.caller_uid, tvb(44, 4))
  tree:add_le(f.caller_gid, tvb(48, 4))
  tree:add_le(f.callee_pid, tvb(52, 4))
  tree:add_le(f.handle, tvb(56, 4))
  tree:add_le(f.code, tvb(60, 4))
  if kind == 5 and REQUESTS[code] then tree:add(f.request, tvb(60, 4), REQUESTS[code]) end
  tree:add_le(f.flags, tvb(64, 4))
  tree:add_le(f.status_value, tvb(68, 4))
  tree:add(f.status, tvb(68, 4), STATUSES[status] or tostring(status))
  tree:add_le(f.transaction, tvb(72, 4))
  tree:add_le(f.data_size, tvb(76, 4))
  tree:add_le(f.objects, tvb(80, 4))
  tree:add_le(f.captured, tvb(84, 4))
  tree:add_le(f.target_count, tvb(88, 4))
  tree:add_le(f.caller_count, tvb(92, 4))
  tree:add_le(f.start, tvb(96, 4))
  tree:add_le(f.count, tvb(100, 4))
  tree:add_le(f.total, tvb(104, 4))

  local at = add_names(tvb, tree, HEADER_SIZE, tvb(88, 4):le_uint(), f.target_name)
  if at then at = add_names(tvb, tree, at, tvb(92, 4):le_uint(), f.caller_name) end
  local info = kind_name
  if kind == 5 and REQUESTS[code] then info = REQUESTS[code] end
  pinfo.cols.info = info .. " code " .. string.format("0x%x", code) .. " status " ..
                    (STATUSES[status] or tostring(status))
  if not at or at >= tvb:len() then return tvb:len() end

  local data = tvb(at)
  local parcel = tree:add(f.data, data)
  -- A call to an object (not the manager) starts with its interface token: an int32 length in
  -- UTF-16 units, the units, a 0 unit, padding.
  local handle = tvb(56, 4):le_uint()
  if (kind == 1 or kind == 3) and handle ~= 0 and data:len() >= 4 then
    local units = data(0, 4):le_int()
    if units >= 0 and 4 + 2 * units <= data:len() then
      local token = units > 0 and data(4, 2 * units):le_ustring() or ""
      parcel:add(f.interface, data(0, 4 + 2 * units), token)
      pinfo.cols.info:append(" " .. token)
      local described = interfaces[token]
      local method = described and described.methods[code]
      local encoded = 4 + math.floor(((units + 1) * 2 + 3) / 4) * 4
      local complete = tvb(84, 4):le_uint() == tvb(76, 4):le_uint()
      if kind == 1 and method and complete and encoded <= data:len() then
        local text = decode_fields(data, encoded, data:len(), method.inputs or {}, described, 0)
        if text then
          local shown = described.name .. "." .. method.name .. "(" .. text .. ")"
          parcel:add(f.call, data, shown)
          pinfo.cols.info:append(" " .. shown)
          if tvb(64, 4):le_uint() % 2 == 0 then
            waiting[tostring(tvb(8, 8):le_uint64()) .. ":" .. tvb(72, 4):le_uint()] =
                {described, method}
          end
        end
      end
    end
  end
  if kind == 2 and status == 0 and tvb(84, 4):le_uint() == tvb(76, 4):le_uint() then
    local key = tostring(tvb(8, 8):le_uint64()) .. ":" .. tvb(72, 4):le_uint()
    local call = replied[pinfo.number] or waiting[key]
    waiting[key] = nil
    if call then
      replied[pinfo.number] = call
      local text = decode_fields(data, 0, data:len(), call[2].results or {}, call[1], 0)
      if text then
        parcel:add(f.reply, data, "-> (" .. text .. ")")
        pinfo.cols.info:append(" -> (" .. text .. ")")
      end
    end
  end
  return tvb:len()
end

local encaps = DissectorTable.get("wtap_encap")
encaps:add(wtap_encaps and wtap_encaps.USER0 or wtap.USER0, plovex)
