-- wrk: POSTs to rc/noop and core/version in turn, each with an empty body
-- (wrk writes "Content-Length: 0" only for a body that is given).
local paths = {"/rc/noop", "/core/version"}
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", paths[(n % 2) + 1], nil, "")
end
