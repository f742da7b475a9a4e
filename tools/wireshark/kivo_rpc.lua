-- Dissector for libKIVO RPC frames over TCP: "KrPC", then big-endian
-- msg_len, seq_no, msg_id (bit 31: reply), data_len and rsp_flag_or_code,
-- then the data as a tree of elements (type byte, 16-bit id, value; structs
-- and arrays hold their children up to their end element). Frames split
-- across TCP segments are reassembled; the 8-byte keep-alive (magic and a
-- zero length) and the 24-byte one (sequence 0, id 0) are named, and so are
-- the file-transfer messages and their elements.
--
-- Load with: tshark -X lua_script:kivo_rpc.lua -d tcp.port==PORT,kivo_rpc
-- (without -d the heuristic claims TCP streams that start with "KrPC").
-- kivo_common.lua must sit beside it.

local kivo_rpc = Proto("kivo_rpc", "libKIVO RPC")

local MAGIC = "KrPC"
local REPLY_BIT = 0x80000000
-- Receivers disconnect a peer announcing a bigger frame; it is not awaited.
local MAX_FRAME = 64 * 1024 * 1024
-- Structs and arrays nested deeper than this are shown flat at this depth
-- (the element's depth field still tells the real one): the display tree has
-- a depth limit of its own, past which the whole frame would be lost.
local MAX_SHOWN_DEPTH = 64

local msg_names = {
  [0] = "keep-alive", [10] = "file begin", [11] = "file block", [12] = "file end",
}
local type_names = {
  [0] = "null", [1] = "struct", [2] = "struct end", [3] = "array", [4] = "array end",
  [10] = "int64 value", [11] = "byte", [20] = "int8", [21] = "int16", [22] = "int32",
  [23] = "int64", [30] = "uint8", [31] = "uint16", [32] = "uint32", [33] = "uint64",
  [40] = "4-byte scalar", [41] = "8-byte scalar", [50] = "16-byte block", [60] = "string",
}
-- Value bytes of each type without a counted length; any other code has none.
local value_size = {
  [10] = 8, [11] = 1, [20] = 1, [21] = 2, [22] = 4, [23] = 8, [30] = 1, [31] = 2, [32] = 4,
  [33] = 8, [40] = 4, [41] = 8, [50] = 16,
}
-- Element ids of the file-transfer messages (ids 10 to 12).
local file_elements = {
  [1] = "block size", [2] = "block data", [3] = "file name", [4] = "file size",
  [5] = "file token", [6] = "MD5 sum", [7] = "start position", [8] = "write size",
}

local f = kivo_rpc.fields
f.magic = ProtoField.string("kivo_rpc.magic", "Magic")
f.msg_len = ProtoField.uint32("kivo_rpc.msg_len", "Message length")
f.seq_no = ProtoField.uint32("kivo_rpc.seq_no", "Sequence number")
f.msg_id_raw = ProtoField.uint32("kivo_rpc.msg_id_raw", "Message id field", base.HEX)
f.reply = ProtoField.bool("kivo_rpc.reply", "Reply", 32, nil, REPLY_BIT)
f.msg_id = ProtoField.uint32("kivo_rpc.msg_id", "Message id", base.DEC, msg_names, 0x7FFFFFFF)
f.data_len = ProtoField.uint32("kivo_rpc.data_len", "Data length")
f.rsp_flag = ProtoField.uint32("kivo_rpc.rsp_flag", "Reply wanted")
f.rsp_code = ProtoField.int32("kivo_rpc.rsp_code", "Result code")
f.keepalive = ProtoField.string("kivo_rpc.keepalive", "Keep-alive")
f.elements = ProtoField.none("kivo_rpc.elements", "Elements")
f.elem = ProtoField.none("kivo_rpc.elem", "Element")
f.elem_type = ProtoField.uint8("kivo_rpc.elem.type", "Type", base.DEC, type_names)
f.elem_id = ProtoField.uint16("kivo_rpc.elem.id", "Id")
f.elem_name = ProtoField.string("kivo_rpc.elem.name", "Name")
f.elem_count = ProtoField.uint32("kivo_rpc.elem.count", "Children")
f.elem_len = ProtoField.uint32("kivo_rpc.elem.len", "String length")
f.elem_value = ProtoField.string("kivo_rpc.elem.value", "Value")
f.elem_depth = ProtoField.uint32("kivo_rpc.elem.depth", "Depth")
f.bad = ProtoField.bytes("kivo_rpc.bad", "Bytes outside a frame")

-- kivo_common.lua sits beside this script.
local here = debug.getinfo(1, "S").source:match("^@(.*[/\\])") or ""
local int_text = dofile(here .. "kivo_common.lua").int_text

-- Bytes as text, whole: control characters (a zero byte among them) and
-- backslashes escaped, so a string is never cut at its first zero.
local escapes = { ["\0"] = "\\0", ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t",
  ["\\"] = "\\\\" }
local function printable(raw)
  return (raw:gsub("[%c\\]", function(c)
    return escapes[c] or string.format("\\x%02x", c:byte())
  end))
end

local function scalar_text(tvb, off, t, n)
  local r = tvb(off, n)
  if t >= 20 and t <= 23 or t == 10 then return int_text(r, true) end
  if t >= 30 and t <= 33 or t == 11 then return int_text(r, false) end
  if t == 40 or t == 41 then return tostring(r:float()) end
  return tostring(r:bytes())
end

-- Shows the elements of data in [off, limit). A length that runs past the
-- data, or an end element without its begin, ends the walk as the library's
-- reader does.
local function elements(tvb, off, limit, tree, msg_id)
  local top = tree:add(f.elements, tvb(off, limit - off))
  local stack = {}
  local cur = top
  local count = 0
  local flattened = false
  local function malformed(what)
    top:add_expert_info(PI_MALFORMED, PI_ERROR, what)
  end
  local function name_of(id)
    if msg_id >= 10 and msg_id <= 12 then return file_elements[id] end
    return nil
  end
  while off < limit do
    if limit - off < 3 then malformed("element cut short"); break end
    local t = tvb(off, 1):uint()
    local id = tvb(off + 1, 2):uint()
    local tname = type_names[t] or ("type " .. t)
    local name = name_of(id)
    local label = string.format("%s%s (id %d)", name and (name .. ", ") or "", tname, id)
    if t == 1 or t == 3 then
      if limit - off < 7 then malformed("element cut short"); break end
      local n = tvb(off + 3, 4):uint()
      local item = cur:add(f.elem, tvb(off, limit - off))
      item:set_text(string.format("%s, %d children", label, n))
      item:add(f.elem_type, tvb(off, 1))
      item:add(f.elem_id, tvb(off + 1, 2))
      if name then item:add(f.elem_name, tvb(off + 1, 2), name) end
      item:add(f.elem_count, tvb(off + 3, 4))
      item:add(f.elem_depth, tvb(off, 1), #stack)
      stack[#stack + 1] = { item = item, start = off, id = id, t = t, parent = cur }
      if #stack < MAX_SHOWN_DEPTH then
        cur = item
      elseif not flattened then
        flattened = true
        item:add_expert_info(PI_PROTOCOL, PI_NOTE, string.format(
          "structs and arrays nested deeper than %d are shown flat", MAX_SHOWN_DEPTH))
      end
      off = off + 7
    elseif t == 2 or t == 4 then
      local open = stack[#stack]
      if open == nil or open.t + 1 ~= t then
        malformed(tname .. " without its begin")
        break
      end
      local item = cur:add(f.elem, tvb(off, 3))
      item:set_text(label)
      item:add(f.elem_type, tvb(off, 1))
      item:add(f.elem_id, tvb(off + 1, 2))
      if open.id ~= id then
        item:add_expert_info(PI_MALFORMED, PI_WARN, "end id differs from its begin's")
      end
      open.item:set_len(off + 3 - open.start)
      stack[#stack] = nil
      cur = open.parent
      off = off + 3
    else
      local vlen, voff, text
      if t == 60 then
        if limit - off < 7 then malformed("element cut short"); break end
        local l = tvb(off + 3, 4):uint()
        -- The string and its terminator must fit whole.
        if l + 1 > limit - off - 7 then malformed("string runs past the data"); break end
        vlen, voff = 4 + l + 1, off + 7
        text = l > 0 and printable(tvb(voff, l):raw()) or ""
      else
        vlen = value_size[t] or 0
        if vlen > limit - off - 3 then malformed("value runs past the data"); break end
        voff = off + 3
        text = vlen > 0 and scalar_text(tvb, voff, t, vlen) or ""
      end
      local item = cur:add(f.elem, tvb(off, 3 + vlen))
      local shown = #text > 64 and (text:sub(1, 64) .. "...") or text
      item:set_text(vlen > 0 and (label .. ": " .. shown) or label)
      item:add(f.elem_type, tvb(off, 1))
      item:add(f.elem_id, tvb(off + 1, 2))
      if name then item:add(f.elem_name, tvb(off + 1, 2), name) end
      if t == 60 then item:add(f.elem_len, tvb(off + 3, 4)) end
      if vlen > 0 then
        item:add(f.elem_value, tvb(t == 60 and off + 3 or voff, vlen), text)
      end
      item:add(f.elem_depth, tvb(off, 1), #stack)
      off = off + 3 + vlen
    end
    count = count + 1
  end
  if #stack > 0 then malformed(string.format("%d struct or array left open", #stack)) end
  top:append_text(string.format(" (%d)", count))
end

-- Length of the frame at off (its header fields are there), or 8 for a
-- length receivers do not wait for.
local function frame_len(tvb, off)
  local msg_len = tvb(off + 4, 4):uint()
  if msg_len < 8 or msg_len > MAX_FRAME then return 8 end
  return 8 + msg_len
end

-- Where the next magic starts at or after off, or where a prefix of it ends
-- the data (the rest comes in a later segment); nil when neither.
local function next_magic(tvb, off)
  local total = tvb:len()
  for i = off, total - 1 do
    local n = math.min(4, total - i)
    if tvb(i, n):string() == MAGIC:sub(1, n) then return i end
  end
  return nil
end

local last_packet, last_info = -1, ""

local function add_info(pinfo, text)
  if last_packet ~= pinfo.number then
    last_packet, last_info = pinfo.number, text
  else
    last_info = last_info .. "; " .. text
  end
  pinfo.cols.info = last_info
end

local function frame(tvb, pinfo, root)
  pinfo.cols.protocol = "KIVO_RPC"
  local len = tvb:len()
  if len < 8 or tvb(0, 4):string() ~= MAGIC then
    root:add(kivo_rpc, tvb()):add(f.bad, tvb())
    add_info(pinfo, "bytes outside a frame")
    return len
  end
  local tree = root:add(kivo_rpc, tvb())
  tree:add(f.magic, tvb(0, 4))
  local ml = tree:add(f.msg_len, tvb(4, 4))
  local msg_len = tvb(4, 4):uint()
  if msg_len == 0 then
    tree:add(f.keepalive, tvb(0, 8), "8-byte")
    tree:append_text(", keep-alive (8-byte)")
    add_info(pinfo, "keep-alive (8-byte)")
    return len
  end
  if msg_len < 8 then
    ml:add_expert_info(PI_MALFORMED, PI_WARN, "invalid frame size, receivers skip it")
    add_info(pinfo, "invalid frame size " .. msg_len)
    return len
  end
  if msg_len > MAX_FRAME then
    ml:add_expert_info(PI_MALFORMED, PI_ERROR, "frame above the maximum size, peer disconnected")
    add_info(pinfo, "frame too large " .. msg_len)
    return len
  end
  local seq = tvb(8, 4):uint()
  local raw = tvb(12, 4):uint()
  local is_reply = raw >= REPLY_BIT
  local id = is_reply and raw - REPLY_BIT or raw
  tree:add(f.seq_no, tvb(8, 4))
  local idt = tree:add(f.msg_id_raw, tvb(12, 4))
  idt:add(f.reply, tvb(12, 4))
  tree:add(f.msg_id, tvb(12, 4))
  local data_len, code = 0, 0
  if msg_len >= 16 then
    data_len = tvb(16, 4):uint()
    local dl = tree:add(f.data_len, tvb(16, 4))
    if is_reply then
      code = tvb(20, 4):int()
      tree:add(f.rsp_code, tvb(20, 4))
    else
      code = tvb(20, 4):uint()
      tree:add(f.rsp_flag, tvb(20, 4))
    end
    if data_len > msg_len - 16 then
      dl:add_expert_info(PI_MALFORMED, PI_WARN, "data length exceeds the frame, receivers drop it")
      data_len = msg_len - 16
    end
  end
  local what = msg_names[id] or (id < 1000 and ("library id " .. id) or ("id " .. id))
  if id == 0 and seq == 0 and data_len == 0 then
    tree:add(f.keepalive, tvb(0, len), is_reply and "24-byte reply" or "24-byte")
  end
  local text
  if is_reply then
    text = string.format("reply %s seq %d, code %d", what, seq, code)
  else
    text = string.format("%s %s seq %d", code ~= 0 and "request" or "post", what, seq)
  end
  if data_len > 0 then text = text .. string.format(", %d data bytes", data_len) end
  tree:append_text(", " .. text)
  add_info(pinfo, text)
  if data_len > 0 then elements(tvb, 24, 24 + data_len, tree, id) end
  return len
end

-- Frames in stream order; one that continues in a later segment is asked
-- for and shown once it is whole. Bytes outside a frame are shown apart, so
-- a stray byte before a frame does not hide it.
function kivo_rpc.dissector(tvb, pinfo, root)
  local total = tvb:len()
  local off = 0
  while off < total do
    local at = next_magic(tvb, off)
    if at ~= off then
      local stop = at or total
      frame(tvb(off, stop - off):tvb(), pinfo, root)
      off = stop
    else
      if total - off < 8 then
        pinfo.desegment_offset = off
        pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
        return total
      end
      local n = frame_len(tvb, off)
      if off + n > total then
        pinfo.desegment_offset = off
        pinfo.desegment_len = off + n - total
        return total
      end
      frame(tvb(off, n):tvb(), pinfo, root)
      off = off + n
    end
  end
  return total
end

local function heuristic(tvb, pinfo, root)
  if tvb:len() < 4 or tvb(0, 4):string() ~= MAGIC then return false end
  pinfo.conversation = kivo_rpc
  kivo_rpc.dissector(tvb, pinfo, root)
  return true
end

kivo_rpc:register_heuristic("tcp", heuristic)
DissectorTable.get("tcp.port"):add_for_decode_as(kivo_rpc)
