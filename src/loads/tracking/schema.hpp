// Route family of the load tracking board (module `routes`): the load run
// records of every automatic and manual load.
#pragma once

namespace quorvel::loads {

// Inside a schema migration scope creates, as one batch, the load run tables
// `carga_quorvel_execucoes` and `carga_quorvel_clientes` and the processes'
// signs of life `carga_quorvel_processos`, adds their later
// columns and creates their indexes; outside it only checks that the
// installed schema is current.
void _ensure_quorvel_tables();

}  // namespace quorvel::loads
