-- wrk script for the example service's query endpoint: a paged, filtered,
-- ordered query of notes. Start the service (build/bin/korvantis_service), add
-- some notes, then:
--   wrk -t2 -c32 -d10s --latency -s bench/query/service.lua http://127.0.0.1:8000
wrk.method = "POST"
wrk.path = "/api/notes/query"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"type":"AND","conditions":[{"field":"rank","op":">=","val":1}],' ..
           '"orderby":[{"field":"note_id","order":"desc"}],"page":3,"size":50,"paging":true}'
