-- SPDX-License-Identifier: Apache-2.0
-- Dissector for the captures of plovex-monitor --pcap: one record per plovexd event, link type
-- USER0 (147). A record is the body of the daemon's EVENT frame: a 112-byte little-endian
-- header, the names (u32 length, UTF-8, padding to 4 bytes), then the captured parcel bytes.
-- Decoded here: the header, the names, the interface token that starts a call's parcel, and
-- the inputs of a call and the results of its OK reply when a table describes the interface;
-- the rest of the parcel is shown as bytes. docs/protocol.md has the layout.
--
-- The tables are those plovex-idl --tables writes (INTERFACE.table, one per interface), read
-- from share/plovex/interfaces under the prefix this file is installed in and from the folders
-- of $PLOVEX_INTERFACES (separated by ':'). A table is data, never run: lines of names and
-- type words that parse_table below reads and checks (docs/interfaces.md, "Dissector tables").
-- Lua's own files cannot tell a FIFO from a file before opening it, and opening a FIFO waits
-- for its writer; so each table is read by dd with O_NONBLOCK, when `test -f` finds a regular
-- file, and at most MAX_TABLE_BYTES of it. At most MAX_TABLES tables and MAX_ALL_TABLE_BYTES
-- bytes of them are read in all.
--
-- Text from the capture (names, tokens, decoded strings) is escaped as plovex-monitor's text
-- escapes it: controls, quotes, backslashes, line and paragraph separators, bidirectional
-- marks and U+FEFF as \n, \", \x1b, \u2028, ..., so that no peer's text reaches the
-- output as anything but printable characters.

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
-- The queries every object answers (the library answers them for a service).
local QUERIES = {[0x5F4E5446] = "INTERFACE_DESCRIPTOR", [0x5F445343] = "INTERFACE_DESCRIPTION"}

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
  query = ProtoField.string("plovex.query", "Platform query"),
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
  message = ProtoField.string("plovex.message", "Message of a failing reply"),
  data = ProtoField.bytes("plovex.data", "Parcel bytes"),
}
plovex.fields = {}
for _, field in pairs(f) do table.insert(plovex.fields, field) end

local HEADER_SIZE = 112

-- Text escaped as plovex-monitor escapes it (platform/event/untrusted_text.h).
local SHORT_ESCAPES = {[9] = "\\t", [10] = "\\n", [13] = "\\r", [34] = "\\\"", [92] = "\\\\"}
local function unsafe(c)
  return c < 0x20 or (c >= 0x7F and c <= 0x9F) or c == 0x061C or c == 0x200E or c == 0x200F or
         c == 0x2028 or c == 0x2029 or (c >= 0x202A and c <= 0x202E) or
         (c >= 0x2066 and c <= 0x206F) or c == 0xFEFF or (c >= 0xFFF9 and c <= 0xFFFB)
end
local function escaped_code_point(c)
  local short = SHORT_ESCAPES[c]
  if short then return short end
  if unsafe(c) then return string.format(c < 0x80 and "\\x%02x" or "\\u%04x", c) end
  if c < 0x80 then return string.char(c) end
  if c < 0x800 then return string.char(0xC0 + math.floor(c / 0x40), 0x80 + c % 0x40) end
  if c < 0x10000 then
    return string.char(0xE0 + math.floor(c / 0x1000), 0x80 + math.floor(c / 0x40) % 0x40,
                       0x80 + c % 0x40)
  end
  return string.char(0xF0 + math.floor(c / 0x40000), 0x80 + math.floor(c / 0x1000) % 0x40,
                     0x80 + math.floor(c / 0x40) % 0x40, 0x80 + c % 0x40)
end

-- UTF-16LE units (a String16's bytes); an unpaired surrogate shows as U+FFFD.
local function escape_utf16(bytes)
  local out, n, i, last = {}, 0, 1, #bytes - 1
  while i <= last do
    local low, high = bytes:byte(i, i + 1)
    local c = low + high * 256
    i = i + 2
    if c >= 0xD800 and c <= 0xDFFF then
      local paired = false
      if c <= 0xDBFF and i <= last then
        local low2, high2 = bytes:byte(i, i + 1)
        local d = low2 + high2 * 256
        if d >= 0xDC00 and d <= 0xDFFF then
          c = 0x10000 + (c - 0xD800) * 0x400 + (d - 0xDC00)
          i = i + 2
          paired = true
        end
      end
      if not paired then c = 0xFFFD end
    end
    n = n + 1
    out[n] = escaped_code_point(c)
  end
  return table.concat(out)
end

-- UTF-8 bytes (a name from the daemon); a byte that starts no valid sequence (shortest form,
-- no surrogate, at most U+10FFFF) shows as \xHH.
local SMALLEST = {0, 0x80, 0x800, 0x10000}
local function escape_utf8(bytes)
  local out, n, i, size = {}, 0, 1, #bytes
  while i <= size do
    local lead = bytes:byte(i)
    local length = lead < 0x80 and 1 or (lead >= 0xC0 and lead < 0xE0) and 2 or
                   (lead >= 0xE0 and lead < 0xF0) and 3 or (lead >= 0xF0 and lead < 0xF8) and 4 or 0
    local c = nil
    if length > 0 and i + length - 1 <= size then
      c = length == 1 and lead or length == 2 and lead % 0x20 or length == 3 and lead % 0x10 or
          lead % 0x08
      for k = 1, length - 1 do
        local next_byte = bytes:byte(i + k)
        if next_byte < 0x80 or next_byte >= 0xC0 then
          c = nil
          break
        end
        c = c * 0x40 + next_byte % 0x40
      end
      if c and (c < SMALLEST[length] or c > 0x10FFFF or (c >= 0xD800 and c <= 0xDFFF)) then
        c = nil
      end
    end
    n = n + 1
    if c then
      out[n] = escaped_code_point(c)
      i = i + length
    else
      out[n] = string.format("\\x%02x", lead)
      i = i + 1
    end
  end
  return table.concat(out)
end

-- The tables ---------------------------------------------------------------------------------

local TABLE_HEADER = "plovex dissector table 1"
local TABLE_EXTENSION = ".table"
local MAX_TABLES = 4096
local MAX_TABLE_BYTES = 1048576
local MAX_ALL_TABLE_BYTES = 8 * 1048576
local MAX_TYPE_DEPTH = 16
local MAX_RECORD_DEPTH = 64

local SCALARS = {
  ["bool"] = true, ["i32"] = true, ["u32"] = true, ["i64"] = true, ["f32"] = true,
  ["f64"] = true, ["s16"] = true,
  ["s16?"] = true, ["bytes"] = true, ["binder"] = true,
}
local function is_name(word) return word ~= nil and word:find("^[%a_][%w_]*$") ~= nil end
local function is_qualified(word)
  if word == nil or #word > 1024 then return false end
  for part in (word .. "."):gmatch("([^.]*)%.") do
    if not is_name(part) then return false end
  end
  return true
end

-- The type whose words start at words[i]; returns it and the index after it, or nil.
local function parse_type(words, i, depth)
  local word = words[i]
  if word == nil then return nil end
  if SCALARS[word] then return {kind = word}, i + 1 end
  if word == "list" then
    if depth >= MAX_TYPE_DEPTH then return nil end
    local element, after = parse_type(words, i + 1, depth + 1)
    if not element then return nil end
    return {kind = "list", element = element}, after
  end
  if word == "record" or word == "interface" or word == "interface?" then
    if not is_qualified(words[i + 1]) then return nil end
    return {kind = word, name = words[i + 1]}, i + 2
  end
  return nil
end

-- A table's text to {name, methods = {[code] = method}, records = {[name] = fields}}, each
-- method {name, oneway, inputs, results} and each field {name, type}; or nil and the reason.
local function parse_table(text)
  if text:sub(-1) ~= "\n" then return nil, "it does not end with a line end" end
  local described = {methods = {}, records = {}}
  local fields = nil  -- where "in", "out" and "field" lines go
  local method = nil
  local number = 0
  for line in text:gmatch("([^\n]*)\n") do
    number = number + 1
    local function bad(why) return nil, "line " .. number .. ": " .. why end
    if number == 1 then
      if line ~= TABLE_HEADER then return nil, "it does not start with \"" .. TABLE_HEADER .. "\"" end
    elseif line:sub(1, 1) ~= "#" then
      if line:find("[^%w%._%?%- ]") then return bad("a character other than a name's") end
      local words = {}
      for word in line:gmatch("[^ ]+") do words[#words + 1] = word end
      local verb = words[1]
      if verb == "interface" then
        if described.name or #words ~= 2 or not is_qualified(words[2]) then
          return bad("a second or malformed interface")
        end
        described.name = words[2]
      elseif verb == "method" then
        local code = tonumber(words[2] or "", 10)
        if not described.name or #words ~= 4 or not words[2]:find("^%d+$") or
           not code or code > 4294967295 or not is_name(words[3]) or
           (words[4] ~= "two-way" and words[4] ~= "one-way") then
          return bad("a malformed method")
        end
        if described.methods[code] then return bad("code " .. code .. " is taken") end
        method = {name = words[3], oneway = words[4] == "one-way", inputs = {}, results = {}}
        described.methods[code] = method
        fields = nil
      elseif verb == "in" or verb == "out" or verb == "field" then
        local list = verb == "in" and method and method.inputs or
                     verb == "out" and method and method.results or verb == "field" and fields
        if not list or not is_name(words[2]) then return bad("a malformed " .. verb) end
        local type, after = parse_type(words, 3, 0)
        if not type or after ~= #words + 1 then return bad("a malformed type") end
        list[#list + 1] = {words[2], type}
      elseif verb == "record" then
        if #words ~= 2 or not is_qualified(words[2]) or described.records[words[2]] then
          return bad("a second or malformed record")
        end
        fields = {}
        described.records[words[2]] = fields
        method = nil
      elseif verb ~= nil then
        return bad("an unknown line")
      end
    end
  end
  if not described.name then return nil, "it names no interface" end
  -- Every record a type names is in the table.
  local function known(type)
    if type.kind == "list" then return known(type.element) end
    return type.kind ~= "record" or described.records[type.name] ~= nil
  end
  local function all_known(list)
    for _, field in ipairs(list) do
      if not known(field[2]) then return false end
    end
    return true
  end
  for _, m in pairs(described.methods) do
    if not all_known(m.inputs) or not all_known(m.results) then
      return nil, "method " .. m.name .. " uses a record the table does not hold"
    end
  end
  for name, list in pairs(described.records) do
    if not all_known(list) then return nil, "record " .. name .. " uses a record the table does not hold" end
  end
  return described
end

local function shell_quoted(text) return "'" .. text:gsub("'", "'\\''") .. "'" end

-- The content of the regular file at `path`, at most MAX_TABLE_BYTES + 1 bytes of it, or nil.
local function read_regular_file(path)
  local command = "exec 2>/dev/null; test -f " .. shell_quoted(path) .. " && exec dd if=" ..
                  shell_quoted(path) .. " iflag=nonblock,fullblock bs=" ..
                  tostring(MAX_TABLE_BYTES + 1) .. " count=1 status=none"
  local pipe = io.popen(command, "r")
  if not pipe then return nil end
  local text = pipe:read(MAX_TABLE_BYTES + 1)
  pipe:close()
  return text or ""
end

-- The interface tables, by name; the first table read for a name is kept.
local interfaces = {}
local tables_read, table_bytes_read = 0, 0
local function skip(path, why)
  io.stderr:write("plovex.lua: skipped the table " .. escape_utf8(path) .. ": " .. why .. "\n")
end
local function load_tables(folder)
  if not Dir or not Dir.exists(folder) then return end
  local names = {}
  -- A folder of any size is listed in bounded memory: past MAX_TABLES names, the rest could
  -- not be read anyway.
  for name in Dir.open(folder, TABLE_EXTENSION) do
    if #name > #TABLE_EXTENSION and name:sub(-#TABLE_EXTENSION) == TABLE_EXTENSION then
      if #names >= MAX_TABLES then
        skip(folder, "more than " .. MAX_TABLES .. " tables; only " .. MAX_TABLES .. " are read")
        break
      end
      names[#names + 1] = name
    end
  end
  table.sort(names)
  for _, name in ipairs(names) do
    local path = folder .. "/" .. name
    if tables_read >= MAX_TABLES or table_bytes_read >= MAX_ALL_TABLE_BYTES then
      skip(path, "more than " .. MAX_TABLES .. " tables or " .. MAX_ALL_TABLE_BYTES .. " bytes")
      return
    end
    local text = read_regular_file(path)
    if text == nil or text == "" then
      skip(path, "not a regular file that reads")
    elseif #text > MAX_TABLE_BYTES then
      skip(path, "larger than " .. MAX_TABLE_BYTES .. " bytes")
    else
      tables_read = tables_read + 1
      table_bytes_read = table_bytes_read + #text
      local described, why = parse_table(text)
      if not described then
        skip(path, why)
      elseif interfaces[described.name] == nil then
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

-- Decoding ----------------------------------------------------------------------------------

-- Reads one value of `type` at `at` of `data`, not past `stop`; returns its text and the offset
-- after it, or nil when it does not fit (the rules of the library's decoder: a list's count
-- fits in what is left, a record's size too, records 64 deep at most). Every value takes 4
-- bytes at least, so the work is bounded by the parcel's size.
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
local OBJECT_KINDS = {[1] = "local", [2] = "handle"}
-- A number as plovex-monitor writes it: nan, inf, -inf, or the fewest significant digits that
-- read back as the same number (of the f32's precision for an f32).
local function real_text(number, bytes)
  if number ~= number then return "nan" end
  if number == math.huge then return "inf" end
  if number == -math.huge then return "-inf" end
  -- An f32 within half a unit of its last place reads back as itself.
  local slack = bytes == 4 and math.abs(number) * 2 ^ -24 or 0
  for precision = 1, bytes == 4 and 9 or 17 do
    local text = string.format("%." .. precision .. "g", number)
    if math.abs(tonumber(text) - number) <= slack then return text end
  end
  return string.format(bytes == 4 and "%.9g" or "%.17g", number)
end
decode_value = function(data, at, stop, type, described, depth)
  local function fits(length) return length >= 0 and at + length <= stop end
  local kind = type.kind
  if kind == "bool" or kind == "i32" or kind == "u32" then
    if not fits(4) then return nil end
    local range = data(at, 4)
    if kind == "bool" then return range:le_uint() ~= 0 and "true" or "false", at + 4 end
    return tostring(kind == "u32" and range:le_uint() or range:le_int()), at + 4
  elseif kind == "i64" then
    if not fits(8) then return nil end
    return tostring(data(at, 8):le_int64()), at + 8
  elseif kind == "f32" or kind == "f64" then
    local bytes = kind == "f32" and 4 or 8
    if not fits(bytes) then return nil end
    return real_text(data(at, bytes):le_float(), bytes), at + bytes
  elseif kind == "s16" or kind == "s16?" then
    if not fits(4) then return nil end
    local units = data(at, 4):le_int()
    if units < 0 then return kind == "s16?" and "null" or "\"\"", at + 4 end
    local encoded = 4 + math.floor(((units + 1) * 2 + 3) / 4) * 4
    if not fits(encoded) then return nil end
    local text = units > 0 and escape_utf16(data(at + 4, 2 * units):raw()) or ""
    return "\"" .. text .. "\"", at + encoded
  elseif kind == "bytes" then
    if not fits(4) then return nil end
    local count = data(at, 4):le_int()
    if count == -1 then return "<>", at + 4 end
    local padded = math.floor((count + 3) / 4) * 4
    if count < 0 or not fits(4 + padded) then return nil end
    local hex = count > 0 and data(at + 4, count):bytes():tohex():lower() or ""
    return "<" .. hex .. ">", at + 4 + padded
  elseif kind == "list" then
    if not fits(4) then return nil end
    local count = data(at, 4):le_int()
    at = at + 4
    if count == -1 then return "[]", at end
    if count < 0 or count * 4 > stop - at then return nil end
    local items = {}
    for i = 1, count do
      items[i], at = decode_value(data, at, stop, type.element, described, depth)
      if not items[i] then return nil end
    end
    return "[" .. table.concat(items, ", ") .. "]", at
  elseif kind == "record" then
    local record = described.records[type.name]
    if not record or depth >= MAX_RECORD_DEPTH or not fits(4) then return nil end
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
  return "object(" .. (OBJECT_KINDS[object_kind] or "kind") .. " " ..
         tostring(data(at + 8, 8):le_uint64()) .. ")", at + 16
end

-- Calls waiting for their reply, by caller connection and transaction id, at most
-- MAX_WAITING_CALLS (the oldest forgotten first, as plovex-monitor does); and, once matched,
-- the method of each reply by frame number, for when a frame is dissected again.
local MAX_WAITING_CALLS = 4096
local waiting = {}        -- key: {call, serial}
local waiting_order = {}  -- serial: key, oldest first from waiting_first
local waiting_first, waiting_next, waiting_count = 1, 1, 0
local replied = {}
local function forget_oldest_call()
  while waiting_first < waiting_next do
    local serial = waiting_first
    local key = waiting_order[serial]
    waiting_order[serial] = nil
    waiting_first = waiting_first + 1
    local entry = waiting[key]
    if entry and entry[2] == serial then
      waiting[key] = nil
      waiting_count = waiting_count - 1
      return
    end
  end
end
local function remember_call(key, call)
  if waiting[key] then
    waiting[key] = nil
    waiting_count = waiting_count - 1
  end
  while waiting_count >= MAX_WAITING_CALLS do forget_oldest_call() end
  waiting[key] = {call, waiting_next}
  waiting_order[waiting_next] = key
  waiting_next = waiting_next + 1
  waiting_count = waiting_count + 1
  -- Serials of calls answered meanwhile are dropped now and then, so that the order stays
  -- within twice the bound.
  if waiting_next - waiting_first > 2 * MAX_WAITING_CALLS then
    local kept = {}
    for serial = waiting_first, waiting_next - 1 do
      local k = waiting_order[serial]
      local entry = k and waiting[k]
      if entry and entry[2] == serial then kept[serial] = k end
    end
    waiting_order = kept
  end
end
local function take_call(key)
  local entry = waiting[key]
  if not entry then return nil end
  waiting[key] = nil
  waiting_count = waiting_count - 1
  return entry[1]
end
plovex.init = function()
  waiting, waiting_order, replied = {}, {}, {}
  waiting_first, waiting_next, waiting_count = 1, 1, 0
end

-- Adds `count` names starting at `at` under `tree`; returns the offset after them, or nil.
local function add_names(tvb, tree, at, count, field)
  for _ = 1, count do
    if at + 4 > tvb:len() then return nil end
    local length = tvb(at, 4):le_uint()
    local padded = 4 + math.floor((length + 3) / 4) * 4
    if at + padded > tvb:len() then return nil end
    if length > 0 then
      tree:add(field, tvb(at + 4, length), escape_utf8(tvb(at + 4, length):raw()))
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
  local handle = tvb(56, 4):le_uint()
  local query = kind ~= 5 and handle ~= 0 and QUERIES[code] or nil
  if kind == 5 and REQUESTS[code] then tree:add(f.request, tvb(60, 4), REQUESTS[code]) end
  if query then tree:add(f.query, tvb(60, 4), query) end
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
  if query then info = info .. " " .. query end
  pinfo.cols.info = info .. " code " .. string.format("0x%x", code) .. " status " ..
                    (STATUSES[status] or tostring(status))
  if not at or at >= tvb:len() then return tvb:len() end

  local data = tvb(at)
  local parcel = tree:add(f.data, data)
  local key = tostring(tvb(8, 8):le_uint64()) .. ":" .. tvb(72, 4):le_uint()
  local complete = tvb(84, 4):le_uint() == tvb(76, 4):le_uint()
  -- A call to an object (not the manager) starts with its interface token: an int32 length in
  -- UTF-16 units, the units, a 0 unit, padding.
  if (kind == 1 or kind == 3) and handle ~= 0 and data:len() >= 4 then
    local units = data(0, 4):le_int()
    if units >= 0 and 4 + 2 * units <= data:len() then
      local raw_token = units > 0 and data(4, 2 * units):raw() or ""
      local token = escape_utf16(raw_token)
      parcel:add(f.interface, data(0, 4 + 2 * units), token)
      pinfo.cols.info:append(" " .. token)
      -- Tables are looked up by the token as UTF-8 (names in tables are ASCII).
      local described = units > 0 and interfaces[data(4, 2 * units):le_ustring()] or nil
      local method = described and described.methods[code]
      local encoded = 4 + math.floor(((units + 1) * 2 + 3) / 4) * 4
      if kind == 1 and method and complete and encoded <= data:len() then
        local text = decode_fields(data, encoded, data:len(), method.inputs, described, 0)
        if text then
          local shown = described.name .. "." .. method.name .. "(" .. text .. ")"
          parcel:add(f.call, data, shown)
          pinfo.cols.info:append(" " .. shown)
          if tvb(64, 4):le_uint() % 2 == 0 and not pinfo.visited then
            remember_call(key, {described, method})
          end
        end
      end
    end
  end
  local S16 = {kind = "s16"}
  if (kind == 2 or kind == 8) and status == 0 and complete and code == 0x5F4E5446 then
    -- The descriptor query's answer needs no table.
    local text = decode_value(data, 0, data:len(), S16, nil, 0)
    if text then
      parcel:add(f.reply, data, "-> (descriptor=" .. text .. ")")
      pinfo.cols.info:append(" -> (descriptor=" .. text .. ")")
    end
  elseif kind == 2 and status ~= 0 and complete and data:len() >= 4 then
    -- A failing reply may carry one string, at most 512 units, as its whole data.
    local units = data(0, 4):le_int()
    local text, after = nil, nil
    if units >= 0 and units <= 512 then
      text, after = decode_value(data, 0, data:len(), S16, nil, 0)
    end
    if text and after == data:len() then
      parcel:add(f.message, data, text)
      pinfo.cols.info:append(" message " .. text)
    end
  end
  if kind == 2 and status == 0 and complete then
    local call = replied[pinfo.number]
    if not call and not pinfo.visited then
      call = take_call(key)
      if call then replied[pinfo.number] = call end
    end
    if call then
      local text = decode_fields(data, 0, data:len(), call[2].results, call[1], 0)
      if text then
        parcel:add(f.reply, data, "-> (" .. text .. ")")
        pinfo.cols.info:append(" -> (" .. text .. ")")
      end
    end
  elseif kind == 2 and not pinfo.visited then
    take_call(key)  -- a failed reply: the call waits no more
  end
  return tvb:len()
end

local encaps = DissectorTable.get("wtap_encap")
encaps:add(wtap_encaps and wtap_encaps.USER0 or wtap.USER0, plovex)
