// Throwing accessors of the server's objects, for code that treats any
// answer but S_OK as a failure: each raises ServerError (errors.h) with the
// server's text and the caller's file and line of the library. The returned
// pointers hold their own reference. Single-threaded, like the server.
#pragma once

#include <string>

#include "com/unknown.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"

namespace ks_client {

// The matrix with this code of the dataset.
ComPtr<IKSMatrix> Matrix(IKSDataset* dataset, com::LONG code);

// The variable with this code of the matrix.
ComPtr<IKSVariable> Variable(IKSMatrix* matrix, com::LONG code);

// The number of records of the matrix.
com::LONG RecordCount(IKSMatrix* matrix);

// The name of a matrix or of a variable.
std::u16string Name(IKSMatrix* matrix);
std::u16string Name(IKSVariable* variable);

}  // namespace ks_client
