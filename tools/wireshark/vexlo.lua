-- Wireshark dissector for the Vexlo control's TCP link: the records on the stream
-- (notice, reason, content, start byte, telegram; the 0xF9 raw form), the telegram
-- header and every message of the catalogue with its fields.
--
-- Install: `cmake --install` puts it into the per-user plugin folder
-- (~/.local/lib/wireshark/plugins); or load it for one run:
--   tshark -X lua_script:tools/wireshark/vexlo.lua -r capture.pcap -V
-- The server's port is the preference vexlo.tcp_port (default 700); any other port
-- works with Decode As (tshark: -d tcp.port==7000,vexlo).
--
-- The name tables between the "begin" and "end" marks below, and the one-line
-- summary of every message, are held against the C++ message catalogue by the tests
-- (tests/apps/cli/wireshark_test.cpp): change both together.

local vexlo = Proto("vexlo", "Vexlo link records")

-- ---------------------------------------------------------------------------------
-- Names

-- Message names by telegram type and code: towards the server, towards a control.
-- names:begin
local NAME_LIST = {
    {110, 0, "Alive", "Alive"},
    {110, 11, "ScreeningInfo", "ScreeningInfo"},
    {110, 12, "ScreeningText", "ScreeningText"},
    {110, 14, "ScreeningUrl", "ScreeningUrl"},
    {110, 15, "Command", "Command"},
    {110, 16, "BChannelRequest", "BChannelRequest"},
    {110, 17, "BChannelInfo", "BChannelInfo"},
    {110, 18, "KonstantenRequest", "KonstantenRequest"},
    {110, 19, "KonstantenReply", "KonstantenReply"},
    {110, 26, "ModuleVersionRequest", "ModuleVersionRequest"},
    {110, 27, "ModuleVersion", "VersionRejected"},
    {110, 28, "PortRejected", "PortRejected"},
    {110, 29, "TimeRequest", "TimeRequest"},
    {110, 30, "TimeInfo", "TimeInfo"},
    {110, 31, "ScreenerNumberCheck", "ScreenerNumberRequest"},
    {110, 32, "ScreenerNumber", "ScreenerNumberReport"},
    {110, 33, "CallerIdAssignment", "CallerIdNotice"},
    {110, 58, "PlaceConfig", "PlaceConfig"},
    {110, 59, "PlaceConfigRequest", "PlaceConfigRequest"},
    {110, 60, "ServerKind", "ServerKind"},
    {110, 73, "StudioList", "StudioList"},
    {110, 81, "LongCommand", "LongCommand"},
    {110, 93, "ScreeningUserData", "ScreeningUserData"},
    {108, 161, "LevelMeterData", "LevelMeterData"},
    {128, 10, "CMD_LINK_CONNECTED", "CMD_LINK_CONNECTED"},
    {128, 11, "CMD_LINK_HELLO", "CMD_LINK_HELLO"},
    {128, 16, "CMD_LINK_CLOSED", "CMD_LINK_CLOSED"},
    {128, 64, "Pause", "Pause"},
    {128, 175, "CMD_LEVEL_METER_SWITCH", "CMD_LEVEL_METER_SWITCH"},
}
-- names:end

-- Close reasons by their number.
-- reasons:begin
local REASON_LIST = {
    {0, "CLOSE_THREAD_ENDED"},
    {3, "CLOSE_LOCAL"},
    {5, "CLOSE_SEND_FAILED"},
    {6, "CLOSE_RECEIVE_FAILED"},
}
-- reasons:end

-- The telegram types a reader turns into a telegram; every other type is dropped.
-- classes:begin
local CLASS_LIST = {48, 108, 110, 112, 114, 128, 129, 164, 165, 197}
-- classes:end

local NAMES = {}
for _, n in ipairs(NAME_LIST) do
    NAMES[n[1] * 256 + n[2]] = {n[3], n[4]}
end
local REASONS = {}
for _, r in ipairs(REASON_LIST) do
    REASONS[r[1]] = r[2]
end
local CLASSES = {}
for _, t in ipairs(CLASS_LIST) do
    CLASSES[t] = true
end

local TYPE_NAMES = {
    [48] = "string command 48", [108] = "IFE", [110] = "Pc2Pc", [112] = "string command 112",
    [114] = "string command 114", [120] = "acknowledgement", [128] = "command", [129] = "QMX",
    [164] = "audio codec 164", [165] = "audio codec 165", [197] = "S0", [249] = "raw data",
}

local START_FAMILY = 0xFE
local START_RAW = 0xF9
local MAX_TELEGRAM = 300  -- the buffer a reader loads a telegram into
local MAX_RAW = 65535
local LINE_COUNT = 16
local NO_LINE = 255

local function reason_name(r)
    return REASONS[r] or ("reason " .. r)
end

-- ---------------------------------------------------------------------------------
-- Fields

local F = {
    notice = ProtoField.uint32("vexlo.notice", "Notice (m_nNotice)", base.DEC,
                               {[0] = "ordinary record", [1] = "the sender closes the connection"}),
    reason = ProtoField.uint8("vexlo.reason", "Close reason (m_byReason)", base.DEC),
    content = ProtoField.uint32("vexlo.content", "Content (m_nContent)", base.DEC,
                                {[1] = "no telegram", [2] = "a telegram follows"}),
    start = ProtoField.uint8("vexlo.start", "Start byte", base.HEX,
                             {[START_FAMILY] = "header-based telegram", [START_RAW] = "raw data telegram"}),
    telegramLength = ProtoField.uint32("vexlo.telegram_length", "Telegram length", base.DEC),
    delay = ProtoField.uint32("vexlo.delay", "Delay (m_dwDelay, ms)", base.DEC),
    rawCount = ProtoField.uint32("vexlo.raw.count", "Raw telegram length", base.DEC),
    rawCountAgain = ProtoField.uint32("vexlo.raw.count2", "Raw telegram length, again", base.DEC),
    rawLength = ProtoField.uint16("vexlo.raw.length", "Raw telegram's own length", base.DEC),
    rawData = ProtoField.bytes("vexlo.raw.data", "Raw data"),

    message = ProtoField.string("vexlo.message", "Message"),
    summary = ProtoField.string("vexlo.summary", "Summary"),
    address = ProtoField.uint8("vexlo.header.address", "Address / place", base.DEC),
    studio = ProtoField.uint8("vexlo.header.studio", "Studio", base.DEC),
    byte2 = ProtoField.uint8("vexlo.header.byte2", "Header byte 2", base.DEC),
    byte3 = ProtoField.uint8("vexlo.header.byte3", "Header byte 3", base.DEC),
    length = ProtoField.uint8("vexlo.header.length", "Length", base.DEC),
    type = ProtoField.uint8("vexlo.header.type", "Type", base.DEC, TYPE_NAMES),
    code = ProtoField.uint8("vexlo.code", "Code", base.DEC),
    payload = ProtoField.bytes("vexlo.payload", "Payload"),

    -- Message fields, by the names of the catalogue.
    lineIndex = ProtoField.uint8("vexlo.lineIndex", "Line index", base.DEC),
    line = ProtoField.int16("vexlo.line", "Line", base.DEC),
    mood = ProtoField.uint8("vexlo.mood", "Mood", base.DEC),
    sex = ProtoField.uint8("vexlo.sex", "Sex", base.DEC),
    marker = ProtoField.uint8("vexlo.marker", "Format marker", base.DEC),
    callerId = ProtoField.int32("vexlo.callerId", "Caller id", base.DEC),
    name = ProtoField.string("vexlo.name", "Name"),
    firstName = ProtoField.string("vexlo.firstName", "First name"),
    town = ProtoField.string("vexlo.town", "Town"),
    postalCode = ProtoField.string("vexlo.postalCode", "Postal code"),
    street = ProtoField.string("vexlo.street", "Street"),
    district = ProtoField.string("vexlo.district", "District"),
    dateOfBirth = ProtoField.double("vexlo.dateOfBirth", "Date of birth"),
    rating = ProtoField.uint8("vexlo.rating", "Rating", base.DEC),
    reserved = ProtoField.int32("vexlo.reserved", "Reserved", base.DEC),
    flags = ProtoField.int32("vexlo.flags", "Flags", base.DEC),
    callerNumber = ProtoField.string("vexlo.callerNumber", "Caller's number"),
    userDefined = ProtoField.string("vexlo.userDefined", "User-defined text"),
    screenerNumber = ProtoField.string("vexlo.screenerNumber", "Screener number"),
    command = ProtoField.uint8("vexlo.command", "Command", base.DEC),
    parameter = ProtoField.int32("vexlo.parameter", "Parameter", base.DEC),
    text = ProtoField.string("vexlo.text", "Text"),
    last = ProtoField.uint8("vexlo.last", "Last chunk", base.DEC, {[0] = "no", [1] = "yes"}),
    sequence = ProtoField.uint8("vexlo.sequence", "Chunk sequence number", base.DEC),
    flag = ProtoField.uint8("vexlo.flag", "Flag", base.DEC),
    tag = ProtoField.uint8("vexlo.tag", "Tag (line index)", base.DEC),
    keyword = ProtoField.string("vexlo.keyword", "Keyword (name)"),
    chunk = ProtoField.string("vexlo.chunk", "Chunk"),
    first = ProtoField.uint8("vexlo.first", "First B channel", base.DEC),
    count = ProtoField.uint8("vexlo.count", "Count", base.DEC),
    bChannel = ProtoField.uint8("vexlo.bChannel", "B channel", base.DEC),
    state = ProtoField.uint8("vexlo.state", "State", base.DEC),
    dialNumber = ProtoField.string("vexlo.dialNumber", "Dial number"),
    linkedDialNumber = ProtoField.string("vexlo.linkedDialNumber", "Linked dial number"),
    bChannels = ProtoField.uint8("vexlo.bChannels", "B channels", base.DEC),
    forwardingLines = ProtoField.uint8("vexlo.forwardingLines", "Forwarding lines", base.DEC),
    vipLines = ProtoField.uint8("vexlo.vipLines", "VIP lines", base.DEC),
    major = ProtoField.uint8("vexlo.major", "Major version", base.DEC),
    minor = ProtoField.uint8("vexlo.minor", "Minor version", base.DEC),
    time = ProtoField.double("vexlo.time", "Time"),
    ipAddress = ProtoField.ipv4("vexlo.address", "Address"),
    preparedForMaster = ProtoField.uint8("vexlo.preparedForMaster", "Prepared for master", base.DEC),
    unused = ProtoField.uint8("vexlo.unused", "Unused byte", base.DEC),
    firstKindPosition = ProtoField.uint8("vexlo.firstKindPosition", "First-kind position", base.DEC),
    secondKindPosition = ProtoField.uint8("vexlo.secondKindPosition", "Second-kind position", base.DEC),
    rest = ProtoField.bytes("vexlo.rest", "Bytes the control does not use"),
    kind = ProtoField.uint8("vexlo.kind", "Server kind", base.DEC, {[0] = "TALMO Touch", [1] = "TALMO Touch Admin"}),
    studioId = ProtoField.uint8("vexlo.studioId", "Studio id", base.DEC),
    seconds = ProtoField.uint8("vexlo.seconds", "Seconds", base.DEC),
    level = ProtoField.int8("vexlo.level", "Level", base.DEC),
    value = ProtoField.uint8("vexlo.value", "Value", base.DEC),
    computerName = ProtoField.string("vexlo.computerName", "Computer name"),
    closeReason = ProtoField.uint8("vexlo.closeReason", "Close reason", base.DEC),
    error = ProtoField.uint32("vexlo.error", "Error code", base.DEC),
}
local field_list = {}
for _, f in pairs(F) do
    field_list[#field_list + 1] = f
end
vexlo.fields = field_list

local E = {
    garbage = ProtoExpert.new("vexlo.garbage", "Not a record", expert.group.MALFORMED, expert.severity.ERROR),
    length = ProtoExpert.new("vexlo.length_mismatch", "Length does not match", expert.group.MALFORMED,
                             expert.severity.ERROR),
    truncated = ProtoExpert.new("vexlo.truncated", "Field runs past the telegram's end", expert.group.MALFORMED,
                                expert.severity.ERROR),
    unknown = ProtoExpert.new("vexlo.unknown", "Type or code not in the catalogue", expert.group.UNDECODED,
                              expert.severity.WARN),
    dropped = ProtoExpert.new("vexlo.dropped", "Telegram every reader drops", expert.group.PROTOCOL,
                              expert.severity.WARN),
    skipped = ProtoExpert.new("vexlo.skipped", "Text longer than its field: read as empty", expert.group.PROTOCOL,
                              expert.severity.WARN),
    notice = ProtoExpert.new("vexlo.close_notice", "Close notice", expert.group.SEQUENCE, expert.severity.CHAT),
}
vexlo.experts = {E.garbage, E.length, E.truncated, E.unknown, E.dropped, E.skipped, E.notice}

vexlo.prefs.tcp_port = Pref.uint("Server TCP port", 700, "The port the server listens on; records from it go towards a control")

-- ---------------------------------------------------------------------------------
-- Text as the decoder prints it

-- Windows-1252 bytes 0x80..0x9F; every other byte is its own code point.
local HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
}

local function utf8_char(cp)
    if cp < 0x80 then
        return string.char(cp)
    elseif cp < 0x800 then
        return string.char(0xC0 + math.floor(cp / 64), 0x80 + cp % 64)
    end
    return string.char(0xE0 + math.floor(cp / 4096), 0x80 + math.floor(cp / 64) % 64, 0x80 + cp % 64)
end

local function ansi_to_utf8(s)
    local out = {}
    for i = 1, #s do
        local b = s:byte(i)
        if b >= 0x80 and b < 0xA0 then
            b = HIGH[b - 0x80 + 1]
        end
        out[#out + 1] = utf8_char(b)
    end
    return table.concat(out)
end

-- A Windows-1252 text as a quoted UTF-8 string, ", \ and control characters escaped.
local function quote(ansi)
    local utf8 = ansi_to_utf8(ansi)
    local out = {'"'}
    for i = 1, #utf8 do
        local c = utf8:byte(i)
        if c == 0x22 or c == 0x5C then
            out[#out + 1] = "\\" .. string.char(c)
        elseif c < 0x20 or c == 0x7F then
            out[#out + 1] = string.format("\\x%02X", c)
        else
            out[#out + 1] = string.char(c)
        end
    end
    out[#out + 1] = '"'
    return table.concat(out)
end

local function hex_bytes(s, max)
    max = max or 64
    local out = {}
    for i = 1, math.min(#s, max) do
        out[#out + 1] = string.format("%02X", s:byte(i))
    end
    local text = table.concat(out, " ")
    if #s > max then
        text = text .. " ..."
    end
    return text
end

local function round(x)
    if x < 0 then
        return -math.floor(-x + 0.5)
    end
    return math.floor(x + 0.5)
end

-- An OLE automation date (days since 30 December 1899) as "YYYY-MM-DD HH:MM:SS.mmm";
-- the number itself outside the years 1900 to 9999.
local function ole_date(d)
    if d ~= d or d < 1.0 or d >= 2958466.0 then
        return string.format("%g", d)
    end
    local ms = round((d - 25569.0) * 86400000.0)
    local whole = math.floor(ms / 1000.0)
    local millis = ms - whole * 1000
    return os.date("!%Y-%m-%d %H:%M:%S", whole) .. string.format(".%03d", millis)
end

-- ---------------------------------------------------------------------------------
-- Reading a telegram: bytes 0 .. readable-1 of it stand at tvb offset base. What lies
-- past its length reads as 0 or "", as the control's readers do, and is marked.

local Cursor = {}
Cursor.__index = Cursor

local function new_cursor(tvb, base, readable, tree, pos)
    return setmetatable({tvb = tvb, base = base, n = readable, tree = tree, pos = pos}, Cursor)
end

function Cursor:fits(at, count)
    return at >= 0 and at + count <= self.n
end

function Cursor:byte_at(at)
    if self:fits(at, 1) then
        return self.tvb(self.base + at, 1):uint()
    end
    return 0
end

function Cursor:raw_at(at, count)
    if count > 0 and self:fits(at, count) then
        return self.tvb(self.base + at, count):raw()
    end
    return ""
end

-- A tree item for the field at [at, at+count) showing value.
function Cursor:item(field, at, count, value, tree)
    tree = tree or self.tree
    local item
    if self:fits(at, count) then
        if value == nil then
            item = tree:add(field, self.tvb(self.base + at, count))
        else
            item = tree:add(field, self.tvb(self.base + at, count), value)
        end
    else
        item = tree:add(field, value == nil and 0 or value)
        item:add_proto_expert_info(E.truncated, "bytes " .. at .. " to " .. (at + count - 1) ..
                                   " lie past the telegram's length " .. self.n)
    end
    return item
end

-- Little-endian integer of size bytes, sign-extended; 0 unless all of it is there.
function Cursor:int_at(at, size)
    if not self:fits(at, size) then
        return 0
    end
    local v = 0
    for i = size - 1, 0, -1 do
        v = v * 256 + self:byte_at(at + i)
    end
    local half = 2 ^ (8 * size - 1)
    if v >= half then
        v = v - 2 * half
    end
    return v
end

function Cursor:u8(field, tree)
    local v = self:byte_at(self.pos)
    self:item(field, self.pos, 1, v, tree)
    self.pos = self.pos + 1
    return v
end

function Cursor:i16(field, tree)
    local v = self:int_at(self.pos, 2)
    self:item(field, self.pos, 2, v, tree)
    self.pos = self.pos + 2
    return v
end

function Cursor:i32(field, tree)
    local v = self:int_at(self.pos, 4)
    self:item(field, self.pos, 4, v, tree)
    self.pos = self.pos + 4
    return v
end

-- str(max): a count byte and that many bytes; a count above max reads as "" and is skipped.
function Cursor:str(field, max, tree)
    local at = self.pos
    local count = self:byte_at(at)
    local text = ""
    if count ~= 0 and count <= max and self:fits(at + 1, count) then
        text = self:raw_at(at + 1, count)
    end
    local item = self:item(field, at, 1 + count, ansi_to_utf8(text), tree)
    if count > max then
        item:add_proto_expert_info(E.skipped, "count " .. count .. " is above the field's maximum " .. max)
    end
    self.pos = at + 1 + count
    return text
end

function Cursor:date(field, tree)
    local at = self.pos
    local d = 0.0
    if self:fits(at, 8) then
        d = self.tvb(self.base + at, 8):le_float()
    end
    self:item(field, at, 8, d, tree):append_text(" (" .. ole_date(d) .. ")")
    self.pos = at + 8
    return d
end

function Cursor:octets(field, tree)
    local at = self.pos
    local a = {}
    for i = 0, 3 do
        a[#a + 1] = tostring(self:byte_at(at + i))
    end
    local text = table.concat(a, ".")
    tree = tree or self.tree
    if self:fits(at, 4) then
        tree:add(field, self.tvb(self.base + at, 4))
    else
        tree:add_proto_expert_info(E.truncated, "the address at " .. at .. " lies past the telegram's length " .. self.n)
    end
    self.pos = at + 4
    return text
end

function Cursor:skip_to(offset)
    if self.pos < offset then
        self.pos = offset
    end
end

-- ---------------------------------------------------------------------------------
-- Messages: each reads its fields into the tree and returns them on one line, in the
-- words of `vexlo decode`.

local function command_fields(c)
    local screener = c:str(F.screenerNumber, 30)
    local command = c:u8(F.command)
    local parameter = c:i32(F.parameter)
    local text = c:str(F.text, 200)
    return "screener=" .. quote(screener) .. " command=" .. command .. " parameter=" .. parameter ..
           " text=" .. quote(text)
end

local function long_text(c, named, what)
    local last = c:u8(F.last)
    local sequence = c:u8(F.sequence)
    c:u8(F.flag)
    local tag = c:u8(F.tag)
    local keyword = named and c:str(F.keyword, 20) or ""
    local chunk = c:str(F.chunk, 200)
    local s = "line=" .. tag .. " seq=" .. sequence .. (last ~= 0 and " last" or "")
    if named and sequence == 0 then
        s = s .. " keyword=" .. quote(keyword)
    end
    return s .. " " .. what .. "=" .. quote(chunk)
end

local function screener_at(c, offset)
    c:skip_to(offset)
    return "screener=" .. quote(c:str(F.screenerNumber, 20))
end

local function positions(c, field, from)
    local p = {}
    for i = 0, 9 do
        c.pos = from + i
        p[#p + 1] = tostring(c:u8(field))
    end
    return table.concat(p, ",")
end

local PC2PC = {}

PC2PC[11] = function(c)  -- ScreeningInfo
    local line = c:u8(F.lineIndex)
    local mood = c:u8(F.mood)
    local sex = c:u8(F.sex)
    local marker = c:u8(F.marker)
    local callerId = c:i32(F.callerId)
    local s = "line=" .. line .. " callerid=" .. callerId .. " marker=" .. marker .. " mood=" .. mood ..
              " sex=" .. sex .. " name=" .. quote(c:str(F.name, 50)) .. " first=" .. quote(c:str(F.firstName, 20)) ..
              " town=" .. quote(c:str(F.town, 40)) .. " zip=" .. quote(c:str(F.postalCode, 10)) ..
              " street=" .. quote(c:str(F.street, 40)) .. " district=" .. quote(c:str(F.district, 40)) ..
              " born=" .. ole_date(c:date(F.dateOfBirth))
    if marker == 1 or marker == 2 then
        s = s .. " rating=" .. c:u8(F.rating)
        c:i32(F.reserved)
    end
    if marker == 2 then
        s = s .. " flags=" .. c:i32(F.flags) .. " number=" .. quote(c:str(F.callerNumber, 20))
    end
    return s
end
PC2PC[12] = function(c) return long_text(c, true, "text") end   -- ScreeningText
PC2PC[14] = function(c) return long_text(c, false, "url") end   -- ScreeningUrl
PC2PC[15] = command_fields                                       -- Command

PC2PC[17] = function(c)  -- BChannelInfo
    local head = c:byte_at(7)
    local count = math.floor(head / 16)
    local first = head % 16
    c:item(F.count, 7, 1, count)
    c:item(F.first, 7, 1, first)
    c.pos = 8
    local s = "first=" .. first .. " count=" .. count
    local unused = 0
    for r = 0, count - 1 do
        local channel = first + r
        if channel >= 16 then
            break
        end
        local start = c.pos
        local tree = c:item(F.bChannel, start, 1, channel)
        local line = c:u8(F.lineIndex, tree)
        local state = c:u8(F.state, tree)
        local callerId = c:i32(F.callerId, tree)
        local number = c:str(F.dialNumber, 30, tree)
        local linked = c:str(F.linkedDialNumber, 30, tree)
        if c.pos > c.n then
            break
        end
        tree:set_len(c.pos - start)
        if callerId == 1 and line == NO_LINE and state == 0 and number == "" and linked == "" then
            unused = unused + 1
        else
            s = s .. " [ch" .. channel .. " line=" .. (line < LINE_COUNT and tostring(line + 1) or "none") ..
                " state=" .. state .. " callerid=" .. callerId
            if number ~= "" then
                s = s .. " number=" .. quote(number)
            end
            if linked ~= "" then
                s = s .. " linked=" .. quote(linked)
            end
            s = s .. "]"
        end
    end
    if unused > 0 then
        s = s .. " (" .. unused .. " unused)"
    end
    return s
end

PC2PC[18] = function(c) return screener_at(c, 8) end  -- KonstantenRequest
PC2PC[29] = PC2PC[18]                                  -- TimeRequest

PC2PC[19] = function(c)  -- KonstantenReply
    local b = c:u8(F.bChannels)
    local f = c:u8(F.forwardingLines)
    local v = c:u8(F.vipLines)
    return "bchannels=" .. b .. " forwarding=" .. f .. " vip=" .. v .. " " .. screener_at(c, 11)
end

PC2PC[27] = function(c, toServer)  -- ModuleVersion; VersionRejected has no fields
    if not toServer then
        return ""
    end
    local major = c:u8(F.major)
    local minor = c:u8(F.minor)
    return "major=" .. major .. " minor=" .. minor .. " screener=" .. quote(c:str(F.screenerNumber, 20))
end

PC2PC[30] = function(c)  -- TimeInfo
    return "time=" .. ole_date(c:date(F.time))
end

PC2PC[31] = function(c, toServer)  -- ScreenerNumberCheck; ScreenerNumberRequest has no fields
    if not toServer then
        return ""
    end
    local address = c:octets(F.ipAddress)
    return "address=" .. address .. " screener=" .. quote(c:str(F.screenerNumber, 20))
end

PC2PC[32] = function(c, toServer)  -- ScreenerNumber; ScreenerNumberReport
    if not toServer then
        return screener_at(c, 12)
    end
    local address = c:octets(F.ipAddress)
    local master = c:u8(F.preparedForMaster)
    return "address=" .. address .. " master=" .. master .. " screener=" .. quote(c:str(F.screenerNumber, 20))
end

PC2PC[33] = function(c, toServer)  -- CallerIdAssignment; CallerIdNotice
    c:skip_to(11)
    if not toServer then
        return "callerid=" .. c:i32(F.callerId)
    end
    local line = c:i16(F.line)
    local callerId = c:i32(F.callerId)
    return "line=" .. line .. " callerid=" .. callerId .. " number=" .. quote(c:str(F.dialNumber, 30))
end

PC2PC[58] = function(c)  -- PlaceConfig
    c:u8(F.unused)
    local firstKind = positions(c, F.firstKindPosition, 8)
    local secondKind = positions(c, F.secondKindPosition, 18)
    c:item(F.rest, 28, 28)
    return "first-kind=" .. firstKind .. " second-kind=" .. secondKind
end

PC2PC[60] = function(c)  -- ServerKind
    local kind = c:u8(F.kind)
    local s = "kind=" .. kind
    if kind == 0 then
        s = s .. " (TALMO Touch)"
    elseif kind == 1 then
        s = s .. " (TALMO Touch Admin)"
    end
    return s
end

PC2PC[73] = function(c)  -- StudioList
    local count = c:u8(F.count)
    local ids = {}
    for i = 0, count - 1 do
        if 8 + i >= c.n then
            break
        end
        ids[#ids + 1] = tostring(c:u8(F.studioId))
    end
    local s = "count=" .. count .. " ids=" .. table.concat(ids, ",")
    if c.n > 8 + count then
        c.pos = 8 + count
        s = s .. " marker=" .. c:u8(F.marker)
    end
    return s
end

PC2PC[81] = function(c)  -- LongCommand
    local last = c:u8(F.last)
    local sequence = c:u8(F.sequence)
    return "seq=" .. sequence .. (last ~= 0 and " last " or " ") .. command_fields(c)
end

PC2PC[93] = function(c)  -- ScreeningUserData
    local line = c:u8(F.lineIndex)
    c:skip_to(10)
    local marker = c:u8(F.marker)
    local s = "line=" .. line .. " marker=" .. marker
    for i = 1, 3 do
        s = s .. " user" .. i .. "=" .. quote(c:str(F.userDefined, 50))
    end
    return s
end

local CMD = {}

CMD[10] = function(c)  -- CMD_LINK_CONNECTED: a text ending with a 0 byte
    local at = 7
    while at < c.n and c:byte_at(at) ~= 0 do
        at = at + 1
    end
    local text = c:raw_at(7, at - 7)
    c:item(F.text, 7, math.max(at - 7, 0), ansi_to_utf8(text))
    return "text=" .. quote(text)
end

CMD[11] = function(c)  -- CMD_LINK_HELLO
    local address = c:octets(F.ipAddress)
    local count = c:byte_at(11)
    local n = math.max(0, math.min(count, c.n - 12))
    local name = c:raw_at(12, n)
    c:item(F.computerName, 11, 1 + count, ansi_to_utf8(name))
    return "address=" .. address .. " name=" .. quote(name)
end

CMD[16] = function(c)  -- CMD_LINK_CLOSED
    local reason = c:u8(F.closeReason)
    local peer = c:octets(F.ipAddress)
    -- Byte by byte: what the telegram does not hold counts as 0.
    local error = 0
    for i = 3, 0, -1 do
        error = error * 256 + c:byte_at(12 + i)
    end
    c:item(F.error, 12, 4, error)
    return "reason=" .. reason_name(reason) .. " peer=" .. peer .. " error=" .. string.format("%d", error)
end

CMD[175] = function(c)  -- CMD_LEVEL_METER_SWITCH
    local value = c:u8(F.value)
    return "value=" .. value .. (value ~= 0 and " (levels off)" or " (levels on)")
end

CMD[64] = function(c)  -- Pause
    return "seconds=" .. c:u8(F.seconds)
end

local IFE = {}

IFE[161] = function(c)  -- LevelMeterData: one signed level per line
    local levels = {}
    while c.pos < c.n do
        levels[#levels + 1] = tostring(c:int_at(c.pos, 1))
        c:item(F.level, c.pos, 1, c:int_at(c.pos, 1))
        c.pos = c.pos + 1
    end
    return "levels=" .. table.concat(levels, ",")
end

local HANDLERS = {[110] = PC2PC, [128] = CMD, [108] = IFE}

-- The direction a telegram most likely travelled, for codes whose meaning depends on
-- it, when the ports do not tell: by length and content, as `vexlo decode` guesses.
local function guess_to_server(c, type, code, length)
    if type ~= 110 then
        return false
    end
    if code == 27 or code == 31 then
        return length > 12
    end
    if code == 32 then
        for i = 7, 11 do
            if c:byte_at(i) ~= 0 then
                return true
            end
        end
        return false
    end
    if code == 33 then
        return length ~= 16
    end
    return false
end

-- ---------------------------------------------------------------------------------
-- Records

local function le32(tvb, offset)
    return tvb(offset, 4):le_uint()
end

-- The length of the record at offset, for dissect_tcp_pdus. While the bytes seen do
-- not yet tell it, a lower bound: the call comes again when that many are there.
-- Garbage takes the rest of what is there.
local function record_length(tvb, pinfo, offset)
    local avail = tvb:len() - offset
    local notice = le32(tvb, offset)
    local content = le32(tvb, offset + 5)
    if notice > 1 or (content ~= 1 and content ~= 2) then
        return avail
    end
    if content == 1 then
        return 9
    end
    if avail < 10 then
        return 14
    end
    local start = tvb(offset + 9, 1):uint()
    if start ~= START_FAMILY and start ~= START_RAW then
        return avail
    end
    if avail < 14 then
        return start == START_RAW and 18 or 14
    end
    local count = le32(tvb, offset + 10)
    if start == START_FAMILY then
        if count > MAX_TELEGRAM then
            return avail
        end
        return 18 + count
    end
    if avail < 18 then
        return 18
    end
    if count > MAX_RAW or count ~= le32(tvb, offset + 14) then
        return avail
    end
    return 18 + count
end

local records_in_frame = 0

-- The record's summary on its tree item, as a field, and in the Info column.
local function show(tvb, pinfo, item, summary)
    item:append_text(": " .. summary)
    item:add(F.summary, tvb(), summary):set_hidden()
    records_in_frame = records_in_frame + 1
    if records_in_frame == 1 then
        pinfo.cols.protocol = "VEXLO"
        pinfo.cols.info = summary
    else
        pinfo.cols.info:append(" | " .. summary)
    end
end

local function dissect_family(tvb, pinfo, record, summaryItem)
    local length = le32(tvb, 10)
    record:add_le(F.telegramLength, tvb(10, 4))
    local base = 14
    local t = record:add(vexlo, tvb(base, length), "Telegram")
    t:set_text("Telegram")
    record:add_le(F.delay, tvb(base + length, 4))
    if length < 6 then
        t:add_proto_expert_info(E.dropped, "shorter than its six header bytes: dropped by every reader")
        return "telegram of length " .. length .. " (shorter than its header)", true
    end
    t:add(F.address, tvb(base, 1))
    local studio = t:add(F.studio, tvb(base + 1, 1))
    if tvb(base + 1, 1):uint() == 255 then
        studio:append_text(" (every studio)")
    end
    t:add(F.byte2, tvb(base + 2, 1))
    t:add(F.byte3, tvb(base + 3, 1))
    local lengthItem = t:add(F.length, tvb(base + 4, 1))
    t:add(F.type, tvb(base + 5, 1))
    local headerLength = tvb(base + 4, 1):uint()
    local type = tvb(base + 5, 1):uint()
    if not CLASSES[type] then
        t:add_proto_expert_info(E.dropped, "type " .. type .. " has no telegram class: dropped by every reader")
        return "telegram of type " .. type .. " (no class)", true
    end
    if headerLength ~= length then
        lengthItem:add_proto_expert_info(E.length, "the length byte says " .. headerLength ..
                                         ", the record carries " .. length .. " bytes")
    end
    local readable = math.min(headerLength, length)
    local c = new_cursor(tvb, base, readable, t, 7)
    local code = c:byte_at(6)
    if readable > 6 then
        t:add(F.code, tvb(base + 6, 1))
    end

    -- The server's port is the one the TCP port table matched: the preference's, or
    -- the one given to Decode As.
    local toServer
    local port = pinfo.match_uint
    if port == nil or port == 0 then
        port = vexlo.prefs.tcp_port
    end
    if pinfo.dst_port == port and pinfo.src_port ~= port then
        toServer = true
    elseif pinfo.src_port == port and pinfo.dst_port ~= port then
        toServer = false
    else
        toServer = guess_to_server(c, type, code, headerLength)
    end

    local names = NAMES[type * 256 + code]
    local name = names and names[toServer and 1 or 2]
    local handler = HANDLERS[type] and HANDLERS[type][code]
    if not name then
        t:add_proto_expert_info(E.unknown, "type " .. type .. " code " .. code)
        local payload = c:raw_at(6, readable - 6)
        if type == 114 then
            payload = payload .. "\0"  -- a reader ends the text with a zero byte
        end
        if #payload > 0 then
            t:add(F.payload, tvb(base + 6, math.max(readable - 6, 0)))
        end
        return "unknown type=" .. type .. " code=" .. code .. " " ..
               (#payload > 0 and ("payload=" .. hex_bytes(payload)) or ""), false
    end
    t:add(F.message, tvb(base + 5, 2), name)
    t:set_text("Telegram " .. name .. (toServer and " (to the server)" or " (to a control)"))
    local fields = handler and handler(c, toServer) or ""
    if readable > 7 and c.pos < readable and type == 110 then
        -- Bytes behind the last field: the zero filler of SetPc2PcData-built telegrams.
        t:add(F.payload, tvb(base + c.pos, readable - c.pos)):set_text("Filler: " .. (readable - c.pos) .. " bytes")
    end
    return fields == "" and name or (name .. " " .. fields), false
end

local function dissect_raw(tvb, record)
    local count = le32(tvb, 10)
    record:add_le(F.rawCount, tvb(10, 4))
    record:add_le(F.rawCountAgain, tvb(14, 4))
    local data = count > 0 and tvb(18, count):raw() or ""
    local own = 0
    if count >= 2 then
        own = tvb(18, 2):le_uint()
        record:add_le(F.rawLength, tvb(18, 2))
    end
    if count > 0 then
        record:add(F.rawData, tvb(18, count))
    end
    if own ~= count then
        record:add_proto_expert_info(E.dropped, "its own length " .. own .. " differs from the count " .. count)
        return "raw telegram whose own length differs from its count " .. count, true
    end
    return "RawData length=" .. own .. " data=" .. hex_bytes(data:sub(1, own)), false
end

local function dissect_record(tvb, pinfo, tree)
    local record = tree:add(vexlo, tvb(), "Vexlo record")
    local size = tvb:len()
    local notice = le32(tvb, 0)
    local content = size >= 9 and le32(tvb, 5) or 0
    local start = size >= 10 and tvb(9, 1):uint() or 0
    local bad = notice > 1 or (content ~= 1 and content ~= 2) or
                (content == 2 and start ~= START_FAMILY and start ~= START_RAW) or
                (content == 2 and start == START_FAMILY and size >= 14 and le32(tvb, 10) > MAX_TELEGRAM) or
                (content == 2 and start == START_RAW and size >= 18 and
                 (le32(tvb, 10) > MAX_RAW or le32(tvb, 10) ~= le32(tvb, 14)))
    if bad then
        record:add_proto_expert_info(E.garbage, "these " .. size .. " bytes cannot be a record")
        show(tvb, pinfo, record, "garbage")
        return
    end
    record:add_le(F.notice, tvb(0, 4))
    record:add(F.reason, tvb(4, 1))
    record:add_le(F.content, tvb(5, 4))
    local prefix = ""
    if notice == 1 then
        prefix = "close notice reason " .. tvb(4, 1):uint() .. " (" .. reason_name(tvb(4, 1):uint()) .. ")"
        record:add_proto_expert_info(E.notice, prefix)
    end
    if content == 1 then
        show(tvb, pinfo, record, notice == 1 and prefix or "record without telegram")
        return
    end
    record:add(F.start, tvb(9, 1))
    local description, dropped
    if start == START_FAMILY then
        description, dropped = dissect_family(tvb, pinfo, record)
    else
        description, dropped = dissect_raw(tvb, record)
    end
    if notice == 1 then
        description = prefix .. (dropped and (" with a " .. description .. ", dropped") or (" with " .. description))
    elseif dropped then
        description = description .. ", dropped by a reader"
    end
    show(tvb, pinfo, record, description)
end

function vexlo.dissector(tvb, pinfo, tree)
    records_in_frame = 0
    dissect_tcp_pdus(tvb, tree, 9, record_length, dissect_record, true)
    return tvb:len()
end

local registered_port = vexlo.prefs.tcp_port
DissectorTable.get("tcp.port"):add(registered_port, vexlo)

function vexlo.prefs_changed()
    if vexlo.prefs.tcp_port ~= registered_port then
        local ports = DissectorTable.get("tcp.port")
        ports:remove(registered_port, vexlo)
        registered_port = vexlo.prefs.tcp_port
        ports:add(registered_port, vexlo)
    end
end
