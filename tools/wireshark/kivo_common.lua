-- Helpers shared by the libKIVO dissectors; each loads this file from its
-- own directory.
local common = {}

-- An integer field of 1 to 8 bytes as decimal text.
function common.int_text(range, signed)
  if range:len() == 8 then
    return signed and tostring(range:int64()) or tostring(range:uint64())
  end
  return signed and tostring(range:int()) or tostring(range:uint())
end

return common
