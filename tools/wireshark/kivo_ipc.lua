-- Dissector for libKIVO local IPC frames: "STX", sequence number, command,
-- big-endian length, data, "ETX"; request and response payloads with their
-- typed data values decoded. Local stream sockets have no link layer of
-- their own, so captures carry the stream's bytes in Linux cooked (SLL)
-- packets with protocol type 0x88B5 (the IEEE local experimental type), one
-- packet per read or write. Load with: tshark -X lua_script:kivo_ipc.lua
--
-- A frame longer than one packet (a capture holds at most 262144 bytes per
-- packet) is gathered from the packets of its direction and decoded in the
-- packet that completes it; the earlier ones show it as continuing.

local kivo_ipc = Proto("kivo_ipc", "libKIVO local IPC")

local commands = { [1] = "heartbeat", [2] = "request", [3] = "response", [4] = "post" }
local type_names = {
  [1] = "nil", [2] = "bool", [3] = "uint8", [4] = "uint16", [5] = "uint32", [6] = "uint64",
  [7] = "int8", [8] = "int16", [9] = "int32", [10] = "int64", [11] = "float", [12] = "double",
  [13] = "pointer", [14] = "time", [15] = "string",
}
-- Payload bytes of each type; a string adds its counted length.
local payload_len = { [1] = 0, [2] = 1, [3] = 1, [4] = 2, [5] = 4, [6] = 8, [7] = 1, [8] = 2,
  [9] = 4, [10] = 8, [11] = 4, [12] = 8, [13] = 4, [14] = 12, [15] = 4 }

local f = kivo_ipc.fields
f.negotiation = ProtoField.string("kivo_ipc.negotiation", "Negotiation")
f.seq = ProtoField.uint8("kivo_ipc.seq", "Sequence number")
f.cmd = ProtoField.uint8("kivo_ipc.cmd", "Command", base.DEC, commands)
f.len = ProtoField.uint32("kivo_ipc.len", "Data length")
f.func_id = ProtoField.uint32("kivo_ipc.func_id", "Function id")
f.args_out_from_caller = ProtoField.uint32("kivo_ipc.args_out_from_caller", "Caller wants output")
f.ret = ProtoField.int32("kivo_ipc.ret", "Return value")
f.value = ProtoField.none("kivo_ipc.value", "Value")
f.value_type = ProtoField.uint8("kivo_ipc.value.type", "Type", base.DEC, type_names)
f.value_text = ProtoField.string("kivo_ipc.value.text", "Value")
f.continuation = ProtoField.bytes("kivo_ipc.continuation", "Continuation data")
f.bad = ProtoField.bytes("kivo_ipc.bad", "Bytes outside a frame")

-- kivo_common.lua sits beside this script.
local here = debug.getinfo(1, "S").source:match("^@(.*[/\\])") or ""
local int_text = dofile(here .. "kivo_common.lua").int_text

-- One typed data value at `off`; returns its size, or nil when it does not
-- fit or its tag is unknown.
local function value_at(tvb, off, limit, tree)
  local tag = tvb(off, 1):uint()
  local plen = payload_len[tag]
  if plen == nil or off + 1 + plen > limit then return nil end
  local size = 1 + plen
  local text
  if tag == 1 then
    text = "nil"
  elseif tag == 2 then
    text = tvb(off + 1, 1):uint() ~= 0 and "true" or "false"
  elseif tag >= 3 and tag <= 6 then
    text = int_text(tvb(off + 1, plen), false)
  elseif tag >= 7 and tag <= 10 then
    text = int_text(tvb(off + 1, plen), true)
  elseif tag == 11 or tag == 12 then
    text = tostring(tvb(off + 1, plen):float())
  elseif tag == 13 then
    text = string.format("0x%08x", tvb(off + 1, 4):uint())
  elseif tag == 14 then
    -- Seconds and the sub-second count (in the sender's unit) without a
    -- comma, which reads as the separator of two values in field output.
    text = tostring(tvb(off + 1, 8):uint64()) .. " s + " .. tostring(tvb(off + 9, 4):uint())
  else
    local n = tvb(off + 1, 4):uint()
    if off + 5 + n > limit then return nil end
    size = 5 + n
    -- The counted bytes whole (a text's terminator dropped), zero bytes
    -- and other control characters escaped.
    local raw = n > 0 and tvb(off + 5, n):raw() or ""
    if raw:sub(-1) == "\0" then raw = raw:sub(1, -2) end
    text = raw:gsub("[%c\\]", function(c)
      return c == "\\" and "\\\\" or string.format("\\x%02x", c:byte())
    end)
  end
  local item = tree:add(f.value, tvb(off, size))
  item:set_text(type_names[tag] .. ":" .. text)
  item:add(f.value_type, tvb(off, 1))
  item:add(f.value_text, tvb(off, size), text)
  return size
end

-- Values up to the zero terminator or the end of the data.
local function values(tvb, off, limit, tree, label)
  if off >= limit or tvb(off, 1):uint() == 0 then return 0 end
  local sub = tree:add(kivo_ipc, tvb(off, limit - off), label)
  local count = 0
  while off < limit and tvb(off, 1):uint() ~= 0 do
    local size = value_at(tvb, off, limit, sub)
    if size == nil then
      sub:add_expert_info(PI_MALFORMED, PI_ERROR, "malformed typed data")
      break
    end
    off = off + size
    count = count + 1
  end
  sub:append_text(string.format(" (%d)", count))
  return count
end

local function payload(tvb, off, len, cmd, tree)
  local limit = off + len
  if (cmd == 2 or cmd == 4 or cmd == 3) and len >= 4 then
    tree:add(f.func_id, tvb(off, 4))
  end
  if (cmd == 2 or cmd == 4) and len >= 8 then
    tree:add(f.args_out_from_caller, tvb(off + 4, 4))
    values(tvb, off + 8, limit, tree, "Input values")
  elseif cmd == 3 and len >= 8 then
    tree:add(f.ret, tvb(off + 4, 4))
    values(tvb, off + 8, limit, tree, "Output values")
  end
end

-- Reassembly across packets, per direction: the unfinished frame each
-- direction's last packet ended with, and for each packet that began with
-- such bytes, the whole data it completes (filled on the first pass).
local MAX_PENDING = 2 * 1024 * 1024
local pending = {}
local gathered = {}

function kivo_ipc.init()
  pending = {}
  gathered = {}
end

-- Whether the bytes at off to the end can begin a frame (its header cut).
local function header_start(tvb, off, total)
  local n = math.min(3, total - off)
  return tvb(off, n):string() == ("STX"):sub(1, n)
end

function kivo_ipc.dissector(tvb, pinfo, root)
  if tvb:len() == 0 then return 0 end
  pinfo.cols.protocol = "KIVO_IPC"
  local dir = pinfo.p2p_dir or 0
  local first_pass = not pinfo.visited
  local whole_data = gathered[pinfo.number]
  if first_pass and pending[dir] ~= nil then
    whole_data = pending[dir] .. tvb:bytes()
    gathered[pinfo.number] = whole_data
    pending[dir] = nil
  end
  local shown = tvb:len()
  if whole_data ~= nil then tvb = whole_data:tvb("Reassembled IPC data") end
  local total = tvb:len()
  local tree = root:add(kivo_ipc, tvb())
  if whole_data ~= nil then
    tree:append_text(string.format(" (%d bytes with earlier packets)", total))
  end
  local off = 0
  local info = {}
  -- An unfinished frame at the end waits for the direction's next packet.
  local function wait_for_rest(from)
    if first_pass and total - from <= MAX_PENDING then
      pending[dir] = tvb(from, total - from):bytes()
    end
  end
  while off < total do
    if total - off >= 21 and tvb(off, 20):string() == "KIVO_IPC_NEGOTIATION" and
        tvb(off + 20, 1):uint() == 0 then
      tree:add(f.negotiation, tvb(off, 21))
      info[#info + 1] = "negotiation"
      off = off + 21
    elseif total - off >= 9 and tvb(off, 3):string() == "STX" then
      local len = tvb(off + 5, 4):uint()
      local cmd = tvb(off + 4, 1):uint()
      local seq = tvb(off + 3, 1):uint()
      local whole = off + 12 + len <= total
      local size = whole and 12 + len or total - off
      local ft = tree:add(kivo_ipc, tvb(off, size), "Frame")
      ft:add(f.seq, tvb(off + 3, 1))
      ft:add(f.cmd, tvb(off + 4, 1))
      ft:add(f.len, tvb(off + 5, 4))
      local name = commands[cmd] or ("command " .. cmd)
      ft:append_text(string.format(", %s, seq %d, %d bytes", name, seq, len))
      if len > 524288 then ft:add_expert_info(PI_MALFORMED, PI_WARN, "data length too long") end
      if whole then
        payload(tvb, off + 9, len, cmd, ft)
        if tvb(off + 9 + len, 3):string() ~= "ETX" then
          ft:add_expert_info(PI_MALFORMED, PI_ERROR, "bad end tag")
        end
      else
        ft:add_expert_info(PI_SEQUENCE, PI_NOTE, "frame continues in a later packet")
        wait_for_rest(off)
      end
      local func = ""
      if whole and len >= 4 and cmd >= 2 and cmd <= 4 then
        func = string.format(" func %d", tvb(off + 9, 4):uint())
      end
      info[#info + 1] = string.format("%s seq %d%s", name, seq, func)
      off = off + size
    elseif total - off < 9 and header_start(tvb, off, total) then
      -- A frame header cut by the packet's end.
      local ft = tree:add(kivo_ipc, tvb(off, total - off), "Frame")
      ft:add_expert_info(PI_SEQUENCE, PI_NOTE, "frame continues in a later packet")
      wait_for_rest(off)
      off = total
    else
      -- Bytes of a frame begun in an earlier packet, or garbage before "STX".
      local nxt = off + 1
      while nxt + 3 <= total and tvb(nxt, 3):string() ~= "STX" do nxt = nxt + 1 end
      if nxt + 3 > total then nxt = total end
      tree:add(off == 0 and f.continuation or f.bad, tvb(off, nxt - off))
      if off == 0 then info[#info + 1] = "continuation" end
      off = nxt
    end
  end
  pinfo.cols.info = table.concat(info, "; ")
  return shown
end

DissectorTable.get("ethertype"):add(0x88B5, kivo_ipc)
DissectorTable.get("sll.ltype"):add(0x88B5, kivo_ipc)
